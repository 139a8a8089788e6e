#pragma once

#include "audio/EqDSP.h"
#include "pipewire/AudioHal.h"

// The equaliser's IO callback: both channels through their cascades, then the ramped gain.
//
// Buffers are 32-bit float samples. A buffer with two or more channels is interleaved: its first
// channel is the left one, every other one goes through the right cascade. A buffer of one
// channel is the left channel when it is the first buffer, the right one otherwise. Output
// buffers without an input are silent; an output longer than its input holds each channel's last
// value. Runs on the device's IO thread: takes no lock, allocates nothing, and flushes denormals
// while it runs.
namespace EqIOProcessor {

// The applied gain moves this fraction of the way to its target at every sample value.
constexpr float rampFactor = 0.0008f;

// Treats denormal floats as 0 on this thread for its scope.
class FlushDenormals {
public:
    FlushDenormals();
    ~FlushDenormals();
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    unsigned long saved_;
};

} // namespace EqIOProcessor
