#include "platform/Activity.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {
std::mutex mutex;
std::condition_variable changed;
int count = 0;
thread_local int depth = 0;
} // namespace

namespace Activity {

void begin() {
    std::lock_guard lock(mutex);
    ++count;
}

void end() {
    {
        std::lock_guard lock(mutex);
        --count;
    }
    changed.notify_all();
}

int pending() {
    std::lock_guard lock(mutex);
    return count;
}

void waitForChange(double seconds) {
    std::unique_lock lock(mutex);
    if (count == 0) return;
    const int seen = count;
    changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count != seen; });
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
