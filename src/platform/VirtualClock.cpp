/*
 * Replaces the time source with one whose time moves only when advance() is called. Callbacks wait
 * in a map ordered by due time; advance() steps from one to the next, runs each on the calling
 * thread and lets the resulting work settle before it picks another. A positive sleep() blocks its
 * thread until such a callback wakes it, so another thread has to do the advancing.
 */
#include "support/VirtualClock.h"

#include "base/Activity.h"

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <cstdio>

std::shared_ptr<VirtualClock> VirtualClock::install(double startWall) {
    std::shared_ptr<VirtualClock> clock(new VirtualClock(startWall));
    TimeSource::install(clock);
    publishAudioMonotonic(1000.0);
    return clock;
}

void VirtualClock::uninstall() {
    TimeSource::install(nullptr);
}

double VirtualClock::now() {
    std::lock_guard lock(mutex_);
    return wallStart_ + elapsed_;
}

double VirtualClock::monotonic() {
    std::lock_guard lock(mutex_);
    return 1000.0 + elapsed_;
}

void VirtualClock::schedule(double delay, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    // The sequence number keeps callbacks due at the same moment in the order they were scheduled;
    // a negative delay counts as 0.
    pending_.emplace(std::make_pair(elapsed_ + (delay > 0 ? delay : 0), seq_++), std::move(fire));
}

void VirtualClock::sleep(double seconds) {
    if (seconds <= 0) return;
    struct Waker {
        std::mutex m;
        std::condition_variable cv;
        bool woken = false;
    };
    auto waker = std::make_shared<Waker>();
    const bool counted = Activity::onCountedThread();
    // What waits behind the sleeper on its queue cannot run before it wakes either.
    Activity::Backlog* backlog = counted ? Activity::threadBacklog() : nullptr;
    if (backlog) backlog->park();
    // The backlog lives as long as its queue's thread, which stays here until woken.
    schedule(seconds, [waker, counted, backlog] {
        // The sleeper counts as busy again from the moment it is woken, and so does its backlog.
        if (counted) Activity::begin();
        if (backlog) backlog->unpark();
        std::lock_guard lock(waker->m);
        waker->woken = true;
        waker->cv.notify_one();
    });
    // Comes after the wake-up is scheduled: if the count fell to zero earlier, settle() could
    // return and advance() move past the due time without seeing it.
    if (counted) Activity::end();
    std::unique_lock lock(waker->m);
    waker->cv.wait(lock, [&] { return waker->woken; });
}

int VirtualClock::scheduledCount() {
    std::lock_guard lock(mutex_);
    return int(pending_.size());
}

void VirtualClock::settle() {
    // Measured in real time, since virtual time stands still here.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (Activity::pending() == 0) {
            // Work posted by the last events may have arrived meanwhile; one more pass settles it.
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (Activity::pending() == 0) return;
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            std::fprintf(stderr, "VirtualClock: work did not settle within 30 s\n");
            return;
        }
        Activity::waitForChange(0.002);
    }
}

void VirtualClock::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        target = elapsed_ + (seconds > 0 ? seconds : 0);
    }
    settle();
    for (;;) {
        std::function<void()> fire;
        {
            std::lock_guard lock(mutex_);
            auto first = pending_.begin();
            if (first == pending_.end() || first->first.first > target) break;
            if (first->first.first > elapsed_) {
                elapsed_ = first->first.first;
                publishAudioMonotonic(1000.0 + elapsed_);
            }
            fire = std::move(first->second);
            pending_.erase(first);
        }
        // Runs without the lock, because the callback may call schedule(), which takes it.
        fire();
        // Lets that work schedule more before the target. In advance(5) from 0, a callback at 2
        // that schedules another 1 s later gives stops at 2, 3 and finally 5.
        settle();
    }
    std::lock_guard lock(mutex_);
    elapsed_ = target;
    publishAudioMonotonic(1000.0 + elapsed_);
}
