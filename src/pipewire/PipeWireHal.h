#pragma once

#include "pipewire/AudioHal.h"

#include <memory>

// The audio hardware as the PipeWire daemon of the session shows it, through libpipewire: one
// thread keeps a mirror of the audio sinks (their properties, formats and state) and of the
// "default" and "settings" metadata. Reads answer from the mirror and never wait for the daemon;
// writes are sent to it and succeed when sent; a change of the mirror runs the listeners of the
// properties it changed.
//
// Devices are the Audio/Sink nodes, under numbers of our own that are never reused while the
// program runs. 'uid ' is the node name, 'lnam' its description. 'nsrt' is the rate of the
// running format, else the forced clock rate when one is set, else the clock rate; writing it
// forces the clock rate. 'nsr#' is what the node's format enumeration offers. 'mute' and 'volm'
// are the node's mute and its channel volumes as one perceptual scalar (the cube root of the
// loudest channel). With no daemon there are no devices and every read fails; the connection is
// tried again on use, at most every few seconds.
class PipeWireHal final : public AudioHal {
public:
    PipeWireHal();
    ~PipeWireHal() override;
    PipeWireHal(const PipeWireHal&) = delete;
    PipeWireHal& operator=(const PipeWireHal&) = delete;

    // At quit: every connection of the process gives the streams it moved back.
    static void releaseAllStreams();

    bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) override;
    HalStatus getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                  std::uint32_t& size) override;
    HalStatus getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                              std::uint32_t& ioSize, void* data) override;
    HalStatus setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                              std::uint32_t size, const void* data) override;
    HalStatus addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                  SerialQueue& queue, const AudioListener& listener) override;
    HalStatus removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                     SerialQueue& queue, const AudioListener& listener) override;

    // The equaliser's chain. A tap is a capture stream node described "Murvale vove" (class
    // Stream/Input/Audio, two input ports, so never a default sink or source), made with a new
    // name each time; an aggregate device is a second node of ours whose two outputs we link to
    // the main sub-device's inputs (nothing else links them). While IO runs, a playback stream
    // of another process goes into the tap when it plays on that sink, the sink is the default
    // device, and nothing sends it to another device (StreamRouting judges; every stream is
    // judged again whenever its targets, properties or links, the default device or the session
    // manager's saved devices change, so one whose pin is lifted joins and one sent elsewhere
    // leaves); IO start activates both nodes; the IO proc runs in their real-time callback on the tap's audio, one buffer a
    // channel. A stream is moved by the tap's node name as its "target.object" in the "default"
    // metadata: WirePlumber links it there, while its restore-stream (which reads that key as an
    // object serial) finds no node; a "target.node" the stream had is written again after it,
    // so the device WirePlumber remembers for the stream is derived from it as before. IO stop
    // gives every moved stream its former keys back and deactivates the nodes; a stop, and the
    // end of the process, return once the daemon has the writes. A connection removes, before
    // anything else, the targets that name chain nodes no longer there. Our own nodes are never
    // devices; a default that names one of them leaves the default device as it was. A sink's
    // 'nstr' rises when such a stream starts to play on it outside a running chain, whatever
    // else keeps the sink running.
    bool supportsProcessTaps() override;
    HalStatus createProcessTap(const ProcessTapDescription& description,
                               AudioObjectID& tap) override;
    HalStatus destroyProcessTap(AudioObjectID tap) override;
    HalStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                    AudioObjectID& device) override;
    HalStatus destroyAggregateDevice(AudioObjectID device) override;
    HalStatus createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                             AudioDeviceIOProcID& proc) override;
    HalStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) override;
    HalStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override;
    HalStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override;

    // Whether a daemon is connected now (tries to connect when it is time to).
    bool connected();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
