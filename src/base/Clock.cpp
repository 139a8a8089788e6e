#include "base/Clock.h"

#include "base/Activity.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Real time: one timer thread hands due work to the queues.
class RealTimeSource final : public TimeSource {
public:
    RealTimeSource() : thread_([this] { run(); }) { thread_.detach(); }

    double now() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }

    double monotonic() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

    void sleep(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }

    void schedule(double delay, std::function<void()> fire) override {
        // Capped at ten years: a larger figure would overflow the clock's integer ticks.
        const double seconds = delay > 0 ? std::min(delay, 3.15e8) : 0;
        const auto due = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds));
        {
            std::lock_guard lock(mutex_);
            pending_.emplace(Key{due, seq_++}, std::move(fire));
        }
        wake_.notify_one();
    }

    bool firesOnMainLoop() const override { return true; }

private:
    using Key = std::pair<std::chrono::steady_clock::time_point, unsigned long long>;

    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = pending_.begin();
            if (first->first.first > std::chrono::steady_clock::now()) {
                wake_.wait_until(lock, first->first.first);
                continue;
            }
            auto fire = std::move(first->second);
            pending_.erase(first);
            lock.unlock();
            fire();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Key, std::function<void()>> pending_;
    unsigned long long seq_ = 0;
    std::thread thread_;
};

struct Installed {
    std::mutex mutex;
    std::shared_ptr<TimeSource> source;
};

// Never destroyed: threads that are never joined still ask for the time during static destruction.
Installed& installed() {
    static auto* state = new Installed;
    return *state;
}

std::shared_ptr<TimeSource> realSource() {
    // Never destroyed: its thread outlives static destruction.
    static auto* source = new std::shared_ptr<TimeSource>(std::make_shared<RealTimeSource>());
    return *source;
}

// NaN while real time is installed. A lone atomic double is lock-free on every target we build.
std::atomic<double> publishedAudioTime{std::numeric_limits<double>::quiet_NaN()};
static_assert(std::atomic<double>::is_always_lock_free);

std::shared_ptr<TimeSource> currentSource() {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    return state.source ? state.source : realSource();
}

} // namespace

TimeSource& TimeSource::current() {
    return *currentSource();
}

std::shared_ptr<TimeSource> TimeSource::currentShared() {
    return currentSource();
}

void TimeSource::install(std::shared_ptr<TimeSource> source) {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    if (!source) publishAudioMonotonic(std::numeric_limits<double>::quiet_NaN());
    state.source = std::move(source);
}

void TimeSource::publishAudioMonotonic(double seconds) {
    publishedAudioTime.store(seconds, std::memory_order_release);
}

namespace Clock {

double now() {
    return currentSource()->now();
}
double monotonic() {
    return currentSource()->monotonic();
}
void sleep(double seconds) {
    currentSource()->sleep(seconds);
}
double audioMonotonic() {
    const double published = publishedAudioTime.load(std::memory_order_acquire);
    if (!std::isnan(published)) return published;
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace Clock

struct TimedWaitState {
    std::mutex mutex;
    std::condition_variable cv;
    bool passed = false;
    bool signalled = false;
    // The limit is on the time source: moving the clock ends the wait at the latest.
    bool limited = false;
    // The waiting thread has handed its activity count back.
    bool idle = false;
    // The backlog of the waiting thread's queue, left out of the count while it waits.
    Activity::Backlog* parked = nullptr;

    bool end(bool bySignal) {
        {
            std::lock_guard lock(mutex);
            if (passed || signalled) return false;
            (bySignal ? signalled : passed) = true;
            wake();
        }
        cv.notify_all();
        return true;
    }

    void goIdle() {
        std::lock_guard lock(mutex);
        if (passed || signalled || idle || !Activity::onCountedThread()) return;
        idle = true;
        // What waits behind a wait that the clock can end cannot run before it ends either.
        if (limited) parked = Activity::threadBacklog();
        if (parked) parked->park();
        Activity::end();
    }

    void stopIdle() {
        std::lock_guard lock(mutex);
        wake();
    }

private:
    // Busy again, and so is the backlog; the queue's thread is still inside the wait, so the
    // backlog is alive.
    void wake() {
        if (!idle) return;
        idle = false;
        Activity::begin();
        if (parked) parked->unpark();
        parked = nullptr;
    }
};

TimedWait::TimedWait(double seconds) : state_(std::make_shared<TimedWaitState>()) {
    if (!(seconds > 0)) {
        state_->passed = true;
        return;
    }
    if (std::isinf(seconds)) return;
    state_->limited = true;
    TimeSource::currentShared()->schedule(seconds, [state = state_] { state->end(false); });
}

bool TimedWait::signal() {
    return state_->end(true);
}

bool TimedWait::limitPassed() const {
    std::lock_guard lock(state_->mutex);
    return state_->passed;
}

bool TimedWait::wait() {
    state_->goIdle();
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->passed || state_->signalled; });
    return state_->signalled;
}

TimedWait::Idle::Idle(const TimedWait& wait) : state_(wait.state_) {
    state_->goIdle();
}

TimedWait::Idle::~Idle() {
    state_->stopIdle();
}
