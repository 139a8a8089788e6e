/*
 * Turns every controller call into an entry in the shared CallLog and registers the rate-change
 * callback there on construction. No rate is ever changed, and the log is held by reference, so it
 * must outlive this object.
 */
#pragma once

#include "audio/IRateController.h"
#include "support/CallLog.h"

class FakeRateController final : public IRateController {
public:
    explicit FakeRateController(CallLog& log) : log_(log) {
        log.observe(onDeviceRateChanged, QStringLiteral("RateController.onDeviceRateChanged"));
    }
    void syncWatcherToSetting() override {
        log_.record(QStringLiteral("RateController.syncWatcherToSetting"));
    }
    void restoreOnQuit() override { log_.record(QStringLiteral("RateController.restoreOnQuit")); }
    void consider(const TrackInfo& track) override {
        log_.record(QStringLiteral("RateController.consider(%1)").arg(track.title));
    }

private:
    CallLog& log_;
};
