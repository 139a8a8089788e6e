#pragma once

#include "audio/IDeviceAudio.h"

#include <QString>

// The output device: its nominal rate and the mute a rate switch may leave behind.
class DeviceAudio final : public IDeviceAudio {
public:
    static DeviceAudio& shared();

    void restorePendingMuteIfNeeded() override;
    double currentRate() override;

    // The rate in kHz as a bare number ("44.1", "96"); "" for a rate of 0 or less, or one that
    // is not a number.
    static QString formatRate(double hz);

private:
    DeviceAudio() = default;
};
