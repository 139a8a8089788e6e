#pragma once

#include <QString>

#include <memory>

class RepeatingTimer;

// How long the main thread's event loop went without turning: a timer ticks on the main queue
// every `interval` seconds, and the probe keeps the longest gap between two ticks. A gap beyond
// the interval is time the loop spent on something else. Used by tests and benchmarks, and by
// the program when the environment names a file (see startFromEnvironment()).
class StallProbe {
public:
    // The file the program appends its figures to, when set.
    static constexpr const char* environmentVariable = "MURVALE_STALL_PROBE";

    explicit StallProbe(double interval = 0.01);
    ~StallProbe();
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;

    void start();
    void stop();
    // Seconds; 0 before the second tick.
    double longestGap() const { return longestGap_; }
    qint64 ticks() const { return ticks_; }
    // The longest gap since the last call (or the start); starts a new period.
    double takeLongestGap();

    // With the variable set: a running probe that appends, about once a second, one line
    // "<seconds since start> <longest gap of the second, ms> <ticks>" to the file named.
    // Nothing otherwise.
    static std::unique_ptr<StallProbe> startFromEnvironment();

private:
    void tick();

    const double interval_;
    std::unique_ptr<RepeatingTimer> timer_;
    double lastTick_ = -1;
    double startedAt_ = 0;
    double longestGap_ = 0;
    double periodGap_ = 0;
    qint64 ticks_ = 0;
    // With a report file: where, and when the last line went out.
    QString reportPath_;
    double lastReport_ = 0;
};
