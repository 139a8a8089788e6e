#pragma once

#include "base/Clock.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

// A time source for tests: time stands still until advance() moves it, firing the due timers and
// sleeps in order and letting the work each one starts settle before the next.
class VirtualClock final : public TimeSource, public std::enable_shared_from_this<VirtualClock> {
public:
    // Installs a new virtual clock as the process-wide time source.
    static std::shared_ptr<VirtualClock> install(double startWall = 1700000000.0);
    // Restores real time.
    static void uninstall();

    // Call on the main thread.
    void advance(double seconds);
    // Runs pending main-queue work and waits until every dispatch queue is idle, or waits only
    // behind an item that sleeps on this clock or waits under a limit on it: that work runs once
    // advance() wakes it.
    void settle();

    double now() override;
    double monotonic() override;
    void sleep(double seconds) override;
    void schedule(double delay, std::function<void()> fire) override;

    // Timers and sleeps not yet due.
    int scheduledCount();

private:
    explicit VirtualClock(double startWall) : wallStart_(startWall) {}

    std::mutex mutex_;
    double wallStart_;
    double elapsed_ = 0;
    unsigned long long seq_ = 0;
    std::map<std::pair<double, unsigned long long>, std::function<void()>> pending_;
};
