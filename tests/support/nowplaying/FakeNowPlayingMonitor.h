#pragma once

#include "nowplaying/INowPlayingMonitor.h"
#include "support/CallLog.h"

class FakeNowPlayingMonitor final : public INowPlayingMonitor {
public:
    explicit FakeNowPlayingMonitor(CallLog& log) : log_(log) {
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

    bool started = false;
    bool fallback = false;

private:
    CallLog& log_;
};
