#pragma once

#include <functional>
#include <memory>

// A pending timer; destroying it cancels it.
class WallTimer {
public:
    virtual ~WallTimer() = default;
};

// The screen saver's source of time and main-thread timers. The program runs on the system clock;
// tests and benchmarks drive a ManualWallClock instead.
class WallClock {
public:
    virtual ~WallClock() = default;

    // Seconds since 1970; never 0, which the view reads as "not set".
    virtual double now() const = 0;

    // Calls `fire` on the main thread after `delay` seconds, then every `interval` seconds when
    // `interval` is positive, until the returned timer is destroyed.
    virtual std::unique_ptr<WallTimer> schedule(double delay, double interval,
                                                std::function<void()> fire) = 0;

    std::unique_ptr<WallTimer> repeat(double interval, std::function<void()> fire) {
        return schedule(interval, interval, std::move(fire));
    }
};
