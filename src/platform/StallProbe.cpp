/*
 * Measures how late a repeating timer fires by taking the time between ticks, and about once a
 * second appends the worst gap to a report file if a path is set.
 */
#include "base/StallProbe.h"

#include "base/Clock.h"
#include "base/Dispatch.h"

#include <QFile>

#include <algorithm>

StallProbe::StallProbe(double interval)
    : interval_(interval), timer_(std::make_unique<RepeatingTimer>(interval, [this] { tick(); })) {}

StallProbe::~StallProbe() = default;

void StallProbe::start() {
    // No tick yet: the first one after a start has nothing to measure from, so stopped time is not
    // a gap.
    lastTick_ = -1;
    startedAt_ = lastReport_ = Clock::monotonic();
    timer_->start();
}

void StallProbe::stop() {
    timer_->stop();
}

double StallProbe::takeLongestGap() {
    const double gap = periodGap_;
    periodGap_ = 0;
    return gap;
}

void StallProbe::tick() {
    const double now = Clock::monotonic();
    ++ticks_;
    if (lastTick_ >= 0) {
        const double gap = now - lastTick_;
        longestGap_ = std::max(longestGap_, gap);
        periodGap_ = std::max(periodGap_, gap);
    }
    lastTick_ = now;
    if (reportPath_.isEmpty() || now - lastReport_ < 1.0) return;
    lastReport_ = now;
    // A short append without a sync: the probe must not become the stall it measures.
    QFile file(reportPath_);
    // A failed open leaves periodGap_ uncleared, so that gap can still reach a later line.
    if (!file.open(QIODevice::Append | QIODevice::Text)) return;
    // Seconds since start, worst gap in milliseconds (0.25 s gives 250.0), ticks so far.
    file.write(QByteArray::number(now - startedAt_, 'f', 3) + ' ' +
               QByteArray::number(takeLongestGap() * 1000, 'f', 1) + ' ' +
               QByteArray::number(ticks_) + '\n');
}

std::unique_ptr<StallProbe> StallProbe::startFromEnvironment() {
    const QString path = qEnvironmentVariable(environmentVariable);
    if (path.isEmpty()) return nullptr;
    auto probe = std::make_unique<StallProbe>();
    probe->reportPath_ = path;
    probe->start();
    return probe;
}
