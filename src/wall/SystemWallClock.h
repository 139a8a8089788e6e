#pragma once

#include "wall/WallClock.h"

// Real time, with timers on the Qt event loop of the main thread.
class SystemWallClock : public WallClock {
public:
    static SystemWallClock& shared();

    double now() const override;
    std::unique_ptr<WallTimer> schedule(double delay, double interval,
                                        std::function<void()> fire) override;

    // Timers made here and not yet destroyed (a stopped saver must own none).
    static int liveTimers();
};
