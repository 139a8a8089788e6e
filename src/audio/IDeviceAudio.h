#pragma once

// What the application delegate needs of the output device.
class IDeviceAudio {
public:
    virtual ~IDeviceAudio() = default;
    // Undoes an output mute or volume change left by an interrupted rate switch.
    virtual void restorePendingMuteIfNeeded() = 0;
    // The default output device's nominal rate in Hz; 0 when there is none or it cannot be read.
    virtual double currentRate() = 0;
};
