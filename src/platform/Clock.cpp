/*
 * Supplies wall-clock time, monotonic time, sleeping and delayed work through a replaceable
 * source. The Clock functions fetch the current source anew for each call, so an installed one
 * takes effect at once; without one, the real-time source is created on first use. That source
 * keeps delayed work in a map ordered by due time, which a single detached thread empties.
 */
#include "platform/Clock.h"

#include "platform/Activity.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
            // The sequence number keeps keys unique: two entries due at the same tick both stay in
            // the map and fire in the order they were scheduled.
            pending_.emplace(Key{due, seq_++}, std::move(fire));
        }
        wake_.notify_one();
    }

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
            // Each wake-up starts over from the first entry, since a schedule() during the wait
            // may have put an earlier one in front, and a wake-up may also be spurious.
            if (first->first.first > std::chrono::steady_clock::now()) {
                wake_.wait_until(lock, first->first.first);
                continue;
            }
            auto fire = std::move(first->second);
            pending_.erase(first);
            // The work runs unlocked so that it can call schedule() itself, which takes the same
            // mutex. Slow work holds up everything due after it.
            lock.unlock();
            fire();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Key, std::function<void()>> pending_;
    unsigned long long seq_ = 0;
    // Declared last: members are initialised in this order, and the thread uses all the others as
    // soon as it starts.
    std::thread thread_;
};

std::mutex sourceMutex;
std::shared_ptr<TimeSource> installed;

std::shared_ptr<TimeSource> realSource() {
    // Never destroyed: its thread outlives static destruction.
    static auto* source = new std::shared_ptr<TimeSource>(std::make_shared<RealTimeSource>());
    return *source;
}

std::shared_ptr<TimeSource> currentSource() {
    std::lock_guard lock(sourceMutex);
    // The returned copy keeps the source alive through the caller's use, even if install()
    // replaces it meanwhile.
    return installed ? installed : realSource();
}

} // namespace

TimeSource& TimeSource::current() {
    return *currentSource();
}

std::shared_ptr<TimeSource> TimeSource::currentShared() {
    return currentSource();
}

void TimeSource::install(std::shared_ptr<TimeSource> source) {
    std::lock_guard lock(sourceMutex);
    // A null source brings back real time.
    installed = std::move(source);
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

} // namespace Clock
