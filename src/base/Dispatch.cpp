#include "base/Dispatch.h"

#include "base/Activity.h"
#include "base/Clock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// Hands `work` to a queue through `submit` and blocks until it has run. The waiting thread counts
// as idle meanwhile, so virtual-time settling does not wait on itself.
void submitAndWait(const std::function<void(std::function<void()>)>& submit,
                   const std::function<void()>& work) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    submit([&] {
        work();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    Activity::IdleScope idle;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

// The delay as a main-loop timer's milliseconds, rounded up so that the work never runs before
// its time; nothing when it is not for the main loop (a virtual clock, another thread, no
// application object, a delay beyond what a Qt timer holds).
std::optional<int> mainLoopMilliseconds(double seconds) {
    if (!MainQueue::isCurrent() || !TimeSource::currentShared()->firesOnMainLoop())
        return std::nullopt;
    const double ms = std::ceil(std::max(seconds, 0.0) * 1000);
    if (!(ms < double(INT_MAX))) return std::nullopt;
    return int(ms);
}

// Runs main-loop timer work counted like the main queue's items.
void runCounted(const std::function<void()>& work) {
    Activity::begin();
    Activity::RunScope scope;
    work();
}

} // namespace

namespace MainQueue {

bool isCurrent() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void async(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app && QCoreApplication::closingDown()) {
        // The main thread is past its event loop for good: running the work here, on whatever
        // thread fired it, would touch objects that are being torn down.
        return;
    }
    Activity::begin();
    if (!app) {
        Activity::RunScope scope;
        work();
        return;
    }
    QMetaObject::invokeMethod(
        app,
        [work = std::move(work)] {
            Activity::RunScope scope;
            work();
        },
        Qt::QueuedConnection);
}

void sync(const std::function<void()>& work) {
    auto* app = QCoreApplication::instance();
    if (!app || isCurrent()) {
        work();
        return;
    }
    submitAndWait([](std::function<void()> item) { async(std::move(item)); }, work);
}

WorkItemPtr after(double seconds, std::function<void()> work) {
    auto item = std::make_shared<WorkItem>(std::move(work));
    if (const auto ms = mainLoopMilliseconds(seconds)) {
        // Fired by the main loop itself: no timer thread wakes to hand it over.
        QTimer::singleShot(*ms, Qt::PreciseTimer, QCoreApplication::instance(),
                           [item] { runCounted([&] { item->perform(); }); });
        return item;
    }
    TimeSource::currentShared()->schedule(seconds, [item] { async([item] { item->perform(); }); });
    return item;
}

} // namespace MainQueue

struct SerialQueue::State {
    QString label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    Activity::Backlog backlog;
    bool stopping = false;
    bool exited = false;
    std::thread::id threadId;
    std::thread thread;

    void run() {
        Activity::setThreadBacklog(&backlog);
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !items.empty(); });
            if (items.empty()) {
                exited = true;
                return;
            }
            auto work = std::move(items.front());
            items.pop_front();
            backlog.started();
            lock.unlock();
            {
                Activity::RunScope scope;
                work();
            }
            lock.lock();
        }
    }

    void push(std::function<void()> work) {
        {
            std::lock_guard lock(mutex);
            // A timer firing while the queue is destroyed: nobody is left to run the work.
            if (exited) return;
            backlog.queued();
            items.push_back(std::move(work));
        }
        wake.notify_one();
    }
};

SerialQueue::SerialQueue(const QString& label) : state_(std::make_shared<State>()) {
    state_->label = label;
    // The thread shares the state: a queue destroyed from its own thread detaches it, and the
    // thread must still find its state afterwards.
    state_->thread = std::thread([state = state_] { state->run(); });
    state_->threadId = state_->thread.get_id();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

const QString& SerialQueue::label() const {
    return state_->label;
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == state_->threadId;
}

void SerialQueue::async(std::function<void()> work) {
    state_->push(std::move(work));
}

void SerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    submitAndWait([this](std::function<void()> item) { state_->push(std::move(item)); }, work);
}

WorkItemPtr SerialQueue::after(double seconds, std::function<void()> work) {
    auto item = std::make_shared<WorkItem>(std::move(work));
    std::weak_ptr<State> weak = state_;
    TimeSource::currentShared()->schedule(seconds, [weak, item] {
        if (auto state = weak.lock()) state->push([item] { item->perform(); });
    });
    return item;
}

void SerialQueue::drain() {
    sync([] {});
}

struct EventLoopQueue::State {
    QString label;
    std::mutex mutex;
    std::condition_variable started;
    QObject* context = nullptr;
    QEventLoop* loop = nullptr;
    Activity::Backlog backlog;
    bool stopping = false;
    std::thread::id threadId;
    std::thread thread;

    void run() {
        Activity::setThreadBacklog(&backlog);
        QEventLoop eventLoop;
        auto* object = new QObject;
        {
            std::lock_guard lock(mutex);
            context = object;
            loop = &eventLoop;
        }
        started.notify_all();
        eventLoop.exec();
        {
            std::lock_guard lock(mutex);
            context = nullptr;
            loop = nullptr;
        }
        // Sockets that ended with deleteLater() are freed here, with everything parented to the
        // context.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete object;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Called with `mutex` held.
    void post(std::function<void()> work) {
        backlog.queued();
        QMetaObject::invokeMethod(
            context,
            [queued = &backlog, work = std::move(work)] {
                queued->started();
                Activity::RunScope scope;
                work();
            },
            Qt::QueuedConnection);
    }

    bool push(std::function<void()> work) {
        std::lock_guard lock(mutex);
        // After the last item has been posted nobody is left to run more.
        if (stopping || !context) return false;
        post(std::move(work));
        return true;
    }
};

EventLoopQueue::EventLoopQueue(const QString& label) : state_(std::make_shared<State>()) {
    state_->label = label;
    // As with SerialQueue, the thread shares the state so that a queue destroyed from its own
    // thread can let the thread finish alone.
    state_->thread = std::thread([state = state_] { state->run(); });
    state_->threadId = state_->thread.get_id();
    std::unique_lock lock(state_->mutex);
    state_->started.wait(lock, [&] { return state_->context != nullptr; });
}

EventLoopQueue::~EventLoopQueue() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->context) {
            // Posted last, so everything queued before it still runs.
            state_->post([loop = state_->loop] { loop->quit(); });
        }
        state_->stopping = true;
    }
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

const QString& EventLoopQueue::label() const {
    return state_->label;
}

bool EventLoopQueue::isCurrent() const {
    return std::this_thread::get_id() == state_->threadId;
}

void EventLoopQueue::async(std::function<void()> work) {
    state_->push(std::move(work));
}

void EventLoopQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    // A queue that is shutting down takes nothing more: the caller must not wait for it.
    bool rejected = false;
    submitAndWait(
        [&](std::function<void()> item) {
            if (!state_->push(item)) {
                rejected = true;
                item();
            }
        },
        [&] {
            if (!rejected) work();
        });
}

WorkItemPtr EventLoopQueue::after(double seconds, std::function<void()> work) {
    auto item = std::make_shared<WorkItem>(std::move(work));
    std::weak_ptr<State> weak = state_;
    TimeSource::currentShared()->schedule(seconds, [weak, item] {
        if (auto state = weak.lock()) state->push([item] { item->perform(); });
    });
    return item;
}

void EventLoopQueue::drain() {
    sync([] {});
}

QObject* EventLoopQueue::context() const {
    std::lock_guard lock(state_->mutex);
    return state_->context;
}

namespace GlobalQueue {

namespace {
QThreadPool& pool() {
    // Blocking work (network waits, polling) runs here, so the pool is wider than the core count.
    static QThreadPool* p = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(64);
        created->setExpiryTimeout(10000);
        return created;
    }();
    return *p;
}

int priority(QoS qos) {
    switch (qos) {
    case QoS::UserInitiated:
        return 3;
    case QoS::Default:
        return 2;
    case QoS::Utility:
        return 1;
    case QoS::Background:
        return 0;
    }
    return 0;
}
} // namespace

void async(QoS qos, std::function<void()> work) {
    Activity::begin();
    pool().start(
        [work = std::move(work)] {
            Activity::RunScope scope;
            work();
        },
        priority(qos));
}

WorkItemPtr after(QoS qos, double seconds, std::function<void()> work) {
    auto item = std::make_shared<WorkItem>(std::move(work));
    TimeSource::currentShared()->schedule(seconds,
                                          [qos, item] { async(qos, [item] { item->perform(); }); });
    return item;
}

} // namespace GlobalQueue

struct RepeatingTimer::State : std::enable_shared_from_this<RepeatingTimer::State> {
    double interval = 1;
    std::function<void()> tick;
    std::atomic<unsigned> generation{0};
    std::atomic<bool> running{false};
    // The main loop's own timer while one drives the ticks.
    QTimer* loopTimer = nullptr;
    bool inLoopTick = false;

    void arm(unsigned gen) {
        std::weak_ptr<State> weak = shared_from_this();
        TimeSource::currentShared()->schedule(interval, [weak, gen] {
            MainQueue::async([weak, gen] {
                auto self = weak.lock();
                if (!self || !self->running || self->generation != gen) return;
                self->arm(gen);
                self->tick();
            });
        });
    }

    bool startOnMainLoop() {
        const auto ms = mainLoopMilliseconds(interval);
        if (!ms) return false;
        loopTimer = new QTimer;
        loopTimer->setTimerType(Qt::PreciseTimer);
        loopTimer->setInterval(std::max(1, *ms));
        std::weak_ptr<State> weak = shared_from_this();
        QObject::connect(loopTimer, &QTimer::timeout, [weak] {
            auto self = weak.lock();
            if (!self || !self->running) return;
            self->inLoopTick = true;
            runCounted(self->tick);
            self->inLoopTick = false;
        });
        loopTimer->start();
        return true;
    }

    void dropLoopTimer() {
        if (!loopTimer) return;
        // A Qt timer is stopped on its own thread, and is not deleted while it delivers a tick.
        if (MainQueue::isCurrent() && !inLoopTick) {
            delete loopTimer;
        } else {
            if (MainQueue::isCurrent()) loopTimer->stop();
            loopTimer->deleteLater();
        }
        loopTimer = nullptr;
    }
};

RepeatingTimer::RepeatingTimer(double interval, std::function<void()> tick)
    : state_(std::make_shared<State>()) {
    state_->interval = interval;
    state_->tick = std::move(tick);
}

RepeatingTimer::~RepeatingTimer() {
    stop();
}

void RepeatingTimer::start() {
    if (state_->running) return;
    state_->running = true;
    ++state_->generation;
    if (!state_->startOnMainLoop()) state_->arm(state_->generation);
}

void RepeatingTimer::stop() {
    state_->running = false;
    ++state_->generation;
    state_->dropLoopTimer();
}

bool RepeatingTimer::isRunning() const {
    return state_->running;
}
