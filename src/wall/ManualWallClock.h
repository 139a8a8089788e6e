#pragma once

#include "wall/WallClock.h"

#include <map>

// A clock that moves only when told to: timers fire inside advance(), each at its own due time.
class ManualWallClock : public WallClock {
public:
    explicit ManualWallClock(double start = 1'000'000.0);
    ~ManualWallClock() override;

    double now() const override;
    std::unique_ptr<WallTimer> schedule(double delay, double interval,
                                        std::function<void()> fire) override;

    // Moves time forward, firing every timer that falls due on the way, in time order.
    void advance(double seconds);
    // Moves time forward without firing anything, as a stalled or sleeping machine would.
    void jump(double seconds);

    int activeTimers() const;
    // How many times timers have fired so far.
    long firings() const;

private:
    struct Entry {
        double due;
        double interval;
        std::shared_ptr<std::function<void()>> fire;
    };
    struct State {
        double now;
        long nextId = 0;
        long firings = 0;
        std::map<long, Entry> entries;
    };
    class Handle;

    std::shared_ptr<State> state_;
};
