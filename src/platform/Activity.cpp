/*
 * One count for the whole process tells how much work is queued or running. An item is added by
 * begin() or its Backlog and taken off when its RunScope ends, while an IdleScope takes it off for
 * the length of a blocking wait. Each thread's `depth` says whether it is inside counted work, and
 * a parked Backlog keeps its waiting items out of the count.
 */
#include "base/Activity.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

// Never destroyed: queue threads that are never joined still count their work while the
// process runs its static destructors.
Counter& counter() {
    static auto* shared = new Counter;
    return *shared;
}

thread_local int depth = 0;
thread_local Activity::Backlog* backlogOfThread = nullptr;

void add(int n) {
    if (n == 0) return;
    Counter& c = counter();
    {
        std::lock_guard lock(c.mutex);
        c.count += n;
    }
    // Notified after unlocking, so a woken waiter does not run straight into a held mutex.
    c.changed.notify_all();
}

} // namespace

namespace Activity {

void begin() {
    Counter& c = counter();
    std::lock_guard lock(c.mutex);
    ++c.count;
}

void end() {
    Counter& c = counter();
    {
        std::lock_guard lock(c.mutex);
        --c.count;
    }
    c.changed.notify_all();
}

int pending() {
    Counter& c = counter();
    std::lock_guard lock(c.mutex);
    return c.count;
}

void waitForChange(double seconds) {
    Counter& c = counter();
    std::unique_lock lock(c.mutex);
    if (c.count == 0) return;
    // Compared with the count at entry, so a spurious wake-up does not end the wait.
    const int seen = c.count;
    c.changed.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return c.count != seen; });
}

bool onCountedThread() {
    return depth > 0;
}

// The destructor restores only what was taken here: a nested scope finds `depth` at 0 and does
// nothing.
IdleScope::IdleScope() : counted_(depth > 0) {
    if (counted_) {
        --depth;
        end();
    }
}

IdleScope::~IdleScope() {
    if (counted_) {
        begin();
        ++depth;
    }
}

RunScope::RunScope() {
    ++depth;
}

RunScope::~RunScope() {
    --depth;
    end();
}

// Waiting items are in the shared count only while `parked_` is 0. The backlog's mutex stays held
// while the count is changed, so the two cannot drift apart.
void Backlog::queued() {
    std::lock_guard lock(mutex_);
    ++waiting_;
    if (parked_ == 0) begin();
}

void Backlog::started() {
    std::lock_guard lock(mutex_);
    // The item's share of the count passes from waiting to running; RunScope ends it later.
    --waiting_;
    // Only a woken queue runs items, so the count is normally there already.
    if (parked_ > 0) begin();
}

void Backlog::park() {
    std::lock_guard lock(mutex_);
    // Only the outermost park moves the count: with 3 waiting it drops by 3, and if one more is
    // queued meanwhile, the last unpark adds 4.
    if (parked_++ == 0) add(-waiting_);
}

void Backlog::unpark() {
    std::lock_guard lock(mutex_);
    if (--parked_ == 0) add(waiting_);
}

void setThreadBacklog(Backlog* backlog) {
    backlogOfThread = backlog;
}

Backlog* threadBacklog() {
    return backlogOfThread;
}

} // namespace Activity
