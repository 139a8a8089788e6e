/*
 * Stands in for the device audio: it logs each request to restore a pending mute and reports
 * whatever rate was set.
 */
#pragma once

#include "audio/IDeviceAudio.h"
#include "support/CallLog.h"

class FakeDeviceAudio final : public IDeviceAudio {
public:
    explicit FakeDeviceAudio(CallLog& log) : log_(log) {}
    void restorePendingMuteIfNeeded() override {
        log_.record(QStringLiteral("DeviceAudio.restorePendingMuteIfNeeded"));
    }
    double currentRate() override { return rate; }

    double rate = 0;

private:
    CallLog& log_;
};
