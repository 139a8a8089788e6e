/*
 * Logs the monitor's start, stop and restart calls and shares one scripted probe with the code
 * under test. Both write to the same CallLog, so their calls appear in one sequence.
 */
#pragma once

#include "nowplaying/INowPlayingMonitor.h"
#include "support/CallLog.h"
#include "support/nowplaying/FakeMusicProbe.h"

#include <memory>

class FakeNowPlayingMonitor final : public INowPlayingMonitor {
public:
    explicit FakeNowPlayingMonitor(CallLog& log)
        : probe(std::make_shared<FakeMusicProbe>(log)), log_(log) {
        log.observe(onTrack, QStringLiteral("NowPlayingMonitor.onTrack"));
    }
    void start() override {
        started = true;
        log_.record(QStringLiteral("NowPlayingMonitor.start"));
    }
    void stop() override { log_.record(QStringLiteral("NowPlayingMonitor.stop")); }
    void restartAdapterStream() override {
        log_.record(QStringLiteral("NowPlayingMonitor.restartAdapterStream"));
    }
    bool usingFallback() const override { return fallback; }
    std::shared_ptr<IMusicProbe> musicProbe() override { return probe; }

    /* Stays true after stop(); it tells whether start() was ever called. */
    bool started = false;
    bool fallback = false;
    const std::shared_ptr<FakeMusicProbe> probe;

private:
    CallLog& log_;
};
