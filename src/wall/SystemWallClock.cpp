/*
 * Wraps a QTimer in each returned object, so the owner's pointer decides how long callbacks keep
 * coming, and counts these objects for liveTimers.
 */
#include "wall/SystemWallClock.h"

#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>

namespace {

std::atomic<int> live{0};

int milliseconds(double seconds) {
    // QTimer takes whole milliseconds: 1/30 second becomes 33, and a negative delay becomes 0.
    return std::max(0, int(std::lround(seconds * 1000.0)));
}

class QtWallTimer : public WallTimer {
public:
    QtWallTimer(double delay, double interval, std::function<void()> fire)
        : fire_(std::move(fire)), interval_(interval) {
        ++live;
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The first shot may differ from the period; switch to the period after it.
            if (interval_ > 0 && timer_.isSingleShot()) {
                timer_.setSingleShot(false);
                // At least 1 ms, since a zero interval would fire on every pass of the event loop.
                // Restarting before the callback counts the period from the timeout, not from the
                // callback's end.
                timer_.start(std::max(1, milliseconds(interval_)));
            }
            fire_();
        });
        timer_.start(milliseconds(delay));
    }
    ~QtWallTimer() override { --live; }

private:
    QTimer timer_;
    std::function<void()> fire_;
    double interval_;
};

} // namespace

SystemWallClock& SystemWallClock::shared() {
    static SystemWallClock clock;
    return clock;
}

double SystemWallClock::now() const {
    using namespace std::chrono;
    // This is calendar time, so setting the system clock moves it, even backwards.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::unique_ptr<WallTimer> SystemWallClock::schedule(double delay, double interval,
                                                     std::function<void()> fire) {
    return std::make_unique<QtWallTimer>(delay, interval, std::move(fire));
}

int SystemWallClock::liveTimers() {
    return live.load();
}
