/*
 * Exercises the queues, timers and waits, mostly on a virtual clock that stands still until the
 * test moves it. Work goes in from the test thread, `settle` lets whatever can run do so without
 * moving time, and `advance` then carries the clock past due times. Items note what they did in a
 * locked journal or in plain variables, which the test reads once the clock call, `sync` or queue
 * destructor has returned. The main-loop timer test and the socket test run in real time instead,
 * with generous limits that only bound a hang.
 */
#include "base/Dispatch.h"
#include "base/Clock.h"
#include "support/VirtualTimeTest.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

class VirtualTime : public VirtualTimeTest {};

// Collects events from any thread.
struct Journal {
    std::mutex mutex;
    QStringList events;
    void add(const QString& e) {
        std::lock_guard lock(mutex);
        events.append(e);
    }
    // Returns a copy, so the caller compares it without holding the lock while workers may still
    // append.
    QStringList all() {
        std::lock_guard lock(mutex);
        return events;
    }
};

} // namespace

TEST_F(VirtualTime, DelayedItemsFireInTimeOrderAcrossQueues) {
    Journal journal;
    SerialQueue queue(QStringLiteral("test.serial"));
    // Journal times are relative to this, so the expected strings hold wherever the clock begins.
    const double start = Clock::now();
    // Submitted as 5, 3, 4, so firing in submission order would fail the comparison below.
    MainQueue::after(
        5, [&] { journal.add(QStringLiteral("main 5 at %1").arg(Clock::now() - start)); });
    queue.after(3,
                [&] { journal.add(QStringLiteral("serial 3 at %1").arg(Clock::now() - start)); });
    GlobalQueue::after(QoS::Utility, 4, [&] {
        journal.add(QStringLiteral("global 4 at %1").arg(Clock::now() - start));
    });

    clock->advance(2.9);
    EXPECT_TRUE(journal.all().isEmpty());
    // One jump from 2.9 to 12.9 passes all three due times, yet each item must read its own: the
    // clock has to stop at 3, 4 and 5 on the way, not go straight to the end.
    clock->advance(10);
    EXPECT_EQ(journal.all(), (QStringList{"serial 3 at 3", "global 4 at 4", "main 5 at 5"}));
    EXPECT_NEAR(Clock::now() - start, 12.9, 1e-6);
}

TEST_F(VirtualTime, ChainedDelaysRunInVirtualTime) {
    // A step that re-arms itself 120 times every 5 s, as polling sequences do.
    int steps = 0;
    // A named `std::function`, so that the lambda can hand itself on by reference. Both it and
    // `steps` must outlive the last armed call.
    std::function<void()> step = [&] {
        if (++steps < 120) MainQueue::after(5, step);
    };
    MainQueue::after(5, step);
    // Step n is due at 5n seconds: the 119th at 595, the 120th at 600. The 120th does not re-arm,
    // which leaves nothing scheduled.
    clock->advance(599);
    EXPECT_EQ(steps, 119);
    clock->advance(1);
    EXPECT_EQ(steps, 120);
    EXPECT_EQ(clock->scheduledCount(), 0);
}

TEST_F(VirtualTime, CancelledWorkItemNeverRuns) {
    bool ran = false;
    WorkItemPtr item = MainQueue::after(3, [&] { ran = true; });
    clock->advance(1);
    item->cancel();
    // Cancelled at 1 s; this moves on to 6 s, well past the due time of 3 s.
    clock->advance(5);
    EXPECT_FALSE(ran);
}

TEST_F(VirtualTime, SleepOnAWorkerWaitsForVirtualTime) {
    Journal journal;
    SerialQueue queue(QStringLiteral("test.sleeper"));
    const double start = Clock::now();
    queue.async([&] {
        for (int i = 0; i < 3; ++i) {
            Clock::sleep(10);
            journal.add(QString::number(Clock::now() - start));
        }
    });
    // Each sleep starts when the previous one ends, so wake-ups fall at 10, 20 and 30. A single
    // advance to 25 must let the worker wake at 10 and begin its second sleep before the clock
    // goes on, or "20" would be missing.
    clock->advance(25);
    EXPECT_EQ(journal.all(), (QStringList{"10", "20"}));
    clock->advance(5);
    EXPECT_EQ(journal.all(), (QStringList{"10", "20", "30"}));
}

// Work queued behind an item that sleeps in virtual time, or waits for something the clock ends
// (its own limit, a reply due later on the clock), cannot run before the clock moves, so settling
// does not wait for it (it used to wait for its 30 s give-up); moving the clock runs it.
TEST_F(VirtualTime, WorkBehindAnItemWaitingOnTheClockWaitsForTheClockNotForSettling) {
    struct Queue {
        const char* what;
        std::function<void(std::function<void()>)> submit;
    };
    struct Wait {
        const char* what;
        // Blocks the item that calls it until five virtual seconds have passed.
        std::function<void()> fiveSeconds;
        // Timers on the clock while the first item waits.
        int timers;
    };
    SerialQueue serial(QStringLiteral("test.paced"));
    EventLoopQueue eventLoop(QStringLiteral("test.paced-loop"));
    const Queue queues[] = {
        {"serial", [&](std::function<void()> work) { serial.async(std::move(work)); }},
        {"event loop", [&](std::function<void()> work) { eventLoop.async(std::move(work)); }},
    };
    const Wait waits[] = {
        {"sleep", [] { Clock::sleep(5); }, 1},
        {"limit", [] { EXPECT_FALSE(TimedWait(5).wait()); }, 1},
        {"late reply",
         [] {
             // Two timers: the limit at 30 and the signal at 5. The signal ends the wait, but the
             // limit stays on the clock. The scheduled lambda signals a copy, so copies must share
             // one state.
             TimedWait reply(30);
             TimeSource::current().schedule(5, [reply]() mutable { reply.signal(); });
             EXPECT_TRUE(reply.wait());
         },
         2},
    };
    // All six combinations reuse the same two queues and clock, so a round must leave nothing
    // behind for the next.
    for (const Queue& q : queues) {
        for (const Wait& w : waits) {
            const std::string what = std::string(q.what) + ", " + w.what;
            Journal journal;
            const double start = Clock::now();
            auto paced = [&](const QString& name) {
                return [&journal, &w, start, name] {
                    w.fiveSeconds();
                    journal.add(name + QStringLiteral(" ") + QString::number(Clock::now() - start));
                };
            };
            q.submit(paced(QStringLiteral("a")));
            q.submit(paced(QStringLiteral("b")));
            q.submit([&] { journal.add(QStringLiteral("c")); });

            ::testing::internal::CaptureStderr();
            clock->settle();
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << what;
            EXPECT_TRUE(journal.all().isEmpty()) << what;
            // Only "a" has begun its wait. If "b" had started too, its timers would be counted as
            // well.
            EXPECT_EQ(clock->scheduledCount(), w.timers) << what;

            // Queued while the item waits: it waits as well.
            q.submit([&] { journal.add(QStringLiteral("d")); });
            ::testing::internal::CaptureStderr();
            clock->settle();
            // "a" ends at 5 and only then does "b" begin its own five seconds, so "c" and "d" stay
            // behind it until 10.
            clock->advance(5);
            EXPECT_EQ(journal.all(), (QStringList{"a 5"})) << what;
            clock->advance(5);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << what;
            EXPECT_EQ(journal.all(), (QStringList{"a 5", "b 10", "c", "d"})) << what;
            // Spent limits of the replies that came first.
            clock->advance(30);
        }
    }
}

TEST_F(VirtualTime, RepeatingTimerTicksUntilStopped) {
    int ticks = 0;
    RepeatingTimer timer(30, [&] { ++ticks; });
    timer.start();
    // Ticks fall at 30, 60, 90 and 120; the one due exactly at the end of the advance counts.
    clock->advance(120);
    EXPECT_EQ(ticks, 4);
    timer.stop();
    clock->advance(120);
    EXPECT_EQ(ticks, 4);
    timer.start();
    clock->advance(30);
    EXPECT_EQ(ticks, 5);
}

namespace {

// Real time that counts what goes through its timer thread.
class CountingRealTime final : public TimeSource {
public:
    explicit CountingRealTime(std::shared_ptr<TimeSource> real) : real_(std::move(real)) {}
    double now() override { return real_->now(); }
    double monotonic() override { return real_->monotonic(); }
    void sleep(double seconds) override { real_->sleep(seconds); }
    void schedule(double delay, std::function<void()> fire) override {
        ++scheduled;
        real_->schedule(delay, std::move(fire));
    }
    bool firesOnMainLoop() const override { return real_->firesOnMainLoop(); }
    // Atomic because a worker may schedule while the main thread reads the count.
    std::atomic<int> scheduled{0};

private:
    std::shared_ptr<TimeSource> real_;
};

// Runs the main loop until `done` holds; the limit only bounds a hang.
bool runMainLoopUntil(const std::function<bool()>& done) {
    const double limit = Clock::monotonic() + 20;
    while (!done() && Clock::monotonic() < limit)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Asked once more, so false means the limit ran out with the condition still unmet.
    return done();
}

} // namespace

TEST(MainLoopTimers, InRealTimeTheMainQueuesTimersFireFromTheLoopWithoutTheTimerThread) {
    auto counting = std::make_shared<CountingRealTime>(TimeSource::currentShared());
    TimeSource::install(counting);
    int onceRuns = 0, ticks = 0, cancelledRuns = 0;
    bool allOnMain = true;
    MainQueue::after(0.01, [&] {
        ++onceRuns;
        allOnMain = allOnMain && MainQueue::isCurrent();
    });
    // Has the same delay as the item above, so it would have run by the time of the checks had the
    // cancel not held.
    MainQueue::after(0.01, [&] { ++cancelledRuns; })->cancel();
    // Declared before it is built, so that the callback can refer to it and destroy it from inside
    // a tick.
    std::unique_ptr<RepeatingTimer> timer;
    timer = std::make_unique<RepeatingTimer>(0.005, [&] {
        allOnMain = allOnMain && MainQueue::isCurrent();
        // Dropping the timer from its own tick ends it there.
        if (++ticks == 3) timer.reset();
    });
    timer->start();
    EXPECT_TRUE(runMainLoopUntil([&] { return onceRuns == 1 && !timer; }));
    // Whatever else was due has had its chance to fire.
    bool later = false;
    // 50 ms is ten of the timer's 5 ms intervals, enough for a timer that survived its reset to
    // show up as a fourth tick.
    MainQueue::after(0.05, [&] { later = true; });
    EXPECT_TRUE(runMainLoopUntil([&] { return later; }));
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(onceRuns, 1);
    EXPECT_EQ(cancelledRuns, 0);
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(counting->scheduled.load(), 0);

    // Other queues, and the main queue's timers set from another thread, still use it.
    SerialQueue queue(QStringLiteral("test.serial.real"));
    std::atomic<bool> fromWorker{false};
    // `MainQueue::after` is called on the worker here, which is what sends this one delay through
    // `schedule`, while its block still goes to the main queue.
    queue.async([&] { MainQueue::after(0.01, [&] { fromWorker = true; }); });
    EXPECT_TRUE(runMainLoopUntil([&] { return fromWorker.load(); }));
    EXPECT_EQ(counting->scheduled.load(), 1);
    // The installed source outlasts this test, so the counting one is taken out again before
    // others run.
    TimeSource::install(nullptr);
}

TEST(SerialQueue, RunsInSubmissionOrderAndSyncWaits) {
    SerialQueue queue(QStringLiteral("test.order"));
    // Needs no lock: only items on the queue append, and the `sync` below returns after all 50 of
    // them, before the test reads it.
    QStringList seen;
    for (int i = 0; i < 50; ++i)
        queue.async([&seen, i] { seen.append(QString::number(i)); });
    bool onQueue = false;
    queue.sync([&] { onQueue = queue.isCurrent(); });
    EXPECT_TRUE(onQueue);
    ASSERT_EQ(seen.size(), 50);
    EXPECT_EQ(seen.first(), "0");
    EXPECT_EQ(seen.last(), "49");
    // sync from inside the queue runs inline instead of deadlocking.
    bool nested = false;
    queue.sync([&] { queue.sync([&] { nested = true; }); });
    EXPECT_TRUE(nested);
}

TEST(MainQueue, SyncFromAWorkerRunsOnTheMainThread) {
    auto clock = VirtualClock::install();
    bool wasMain = false;
    GlobalQueue::async(QoS::Default,
                       [&] { MainQueue::sync([&] { wasMain = MainQueue::isCurrent(); }); });
    // The worker blocks until the main thread runs its block, so settling has to serve the main
    // queue while it waits for the worker.
    clock->settle();
    VirtualClock::uninstall();
    EXPECT_TRUE(wasMain);
}

TEST_F(VirtualTime, EventLoopQueueRunsItemsInOrderAndItsDelaysOnTheClock) {
    EventLoopQueue queue(QStringLiteral("test.loop"));
    Journal journal;
    for (int i = 0; i < 20; ++i)
        queue.async([&journal, i] { journal.add(QString::number(i)); });
    queue.after(3, [&] { journal.add(QStringLiteral("after 3")); });
    // Counted like the other queues: settling alone sees the items run.
    clock->settle();
    EXPECT_EQ(journal.all().size(), 20);
    EXPECT_EQ(journal.all().last(), "19");
    clock->advance(2.9);
    EXPECT_EQ(journal.all().size(), 20);
    // Takes the clock from 2.9 to 3.1, across the delay of 3.
    clock->advance(0.2);
    EXPECT_EQ(journal.all().last(), "after 3");

    bool onQueue = false;
    queue.sync([&] { queue.sync([&] { onQueue = queue.isCurrent(); }); });
    EXPECT_TRUE(onQueue);
}

TEST(EventLoopQueue, SocketsOnTheQueueGetTheirEventsThere) {
    std::promise<std::pair<QByteArray, bool>> reply;
    auto answered = reply.get_future();
    std::thread::id queueThread;
    // Declared after the promise and the thread id that its callbacks use, so it is destroyed
    // before them.
    EventLoopQueue queue(QStringLiteral("test.sockets"));
    queue.sync([&] {
        queueThread = std::this_thread::get_id();
        // Created on the queue's thread and owned by its context, so the socket's events are
        // handled there. Port 0 below lets the system pick a free port, which the client reads
        // back.
        auto* server = new QTcpServer(queue.context());
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
        QObject::connect(server, &QTcpServer::newConnection, server, [server] {
            QTcpSocket* peer = server->nextPendingConnection();
            QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                if (peer->readAll() == "ping") peer->write("pong");
            });
        });
        auto* client = new QTcpSocket(queue.context());
        QObject::connect(client, &QTcpSocket::connected, client,
                         [client] { client->write("ping"); });
        QObject::connect(client, &QTcpSocket::readyRead, client, [client, &reply, &queueThread] {
            reply.set_value({client->readAll(), std::this_thread::get_id() == queueThread});
        });
        // Only starts the connection; the exchange goes on in the queue's event loop after this
        // block has returned.
        client->connectToHost(QHostAddress::LocalHost, server->serverPort());
    });
    // Loopback input, not a deadline: the bound only keeps a broken queue from hanging the run.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [bytes, onQueueThread] = answered.get();
    EXPECT_EQ(bytes, "pong");
    EXPECT_TRUE(onQueueThread);
}

TEST(EventLoopQueue, EndingRunsWhatWasQueuedAndFreesItsObjects) {
    auto clock = VirtualClock::install();
    QStringList ran;
    bool childGone = false;
    {
        EventLoopQueue queue(QStringLiteral("test.end"));
        queue.sync([&] {
            auto* child = new QObject(queue.context());
            // Connected without a receiver, so the lambda runs directly in whichever thread
            // destroys the child.
            QObject::connect(child, &QObject::destroyed, [&] { childGone = true; });
        });
        for (int i = 0; i < 5; ++i)
            queue.async([&ran, i] { ran.append(QString::number(i)); });
        queue.after(1, [&] { ran.append(QStringLiteral("late")); });
    }
    EXPECT_EQ(ran, (QStringList{"0", "1", "2", "3", "4"}));
    EXPECT_TRUE(childGone);
    // The delay fires after the queue is gone and finds nobody to run it.
    clock->advance(2);
    EXPECT_EQ(ran.size(), 5);

    // The last owner may let go of the queue on the queue itself.
    auto owned = std::make_shared<EventLoopQueue>(QStringLiteral("test.self"));
    std::promise<void> released;
    // Taken first because the capture below moves `owned` away. The item then holds the only
    // reference, and its reset destroys the queue on the queue's own thread.
    EventLoopQueue* raw = owned.get();
    raw->async([owned = std::move(owned), &released]() mutable {
        owned.reset();
        released.set_value();
    });
    owned.reset();
    // The promise is set only after the reset returns, so a destructor that waited for its own
    // thread would time out here.
    EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    clock->settle();
    VirtualClock::uninstall();
}
