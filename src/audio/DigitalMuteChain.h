#pragma once

#include "pipewire/AudioHal.h"

#include <functional>
#include <memory>

// An equaliser chain that plays the output through itself and can silence it in software. While
// one runs, a rate switch mutes through it rather than through the device.
class DigitalMuteChain {
public:
    virtual ~DigitalMuteChain() = default;
    virtual bool isChainActive() = 0;
    // The device the running chain plays to; 0 when there is none.
    virtual AudioObjectID boundOutputDeviceID() = 0;
    virtual void setDigitalMute(bool muted) = 0;

    // Where a mute finds the chain at the moment it is asked; none when nothing runs one.
    using Source = std::function<std::shared_ptr<DigitalMuteChain>()>;
};
