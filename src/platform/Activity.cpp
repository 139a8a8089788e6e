#include "platform/Activity.h"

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
    const int seen = c.count;
    c.changed.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return c.count != seen; });
}

bool onCountedThread() {
    return depth > 0;
}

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

} // namespace Activity
