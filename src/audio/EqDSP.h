#pragma once

#include "audio/EqCoeffBox.h"
#include "audio/EqKernel.h"
#include "pipewire/AudioHal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class EqDSP;

namespace EqIOProcessor {
void process(EqDSP& dsp, const AudioBufferList& input, const AudioBufferList& output);
} // namespace EqIOProcessor

// What one chain's IO callback works on: the curve other threads hand it, the gain it ramps, its
// filter memory and what it saw last.
//
// The callback neither locks nor allocates. It takes the box from an atomic pointer and marks it
// in use; a writer swaps in a new box and frees the boxes it replaced once the callback no longer
// marks them, so a box is never freed under a running callback.
class EqDSP {
public:
    EqDSP();
    ~EqDSP();
    EqDSP(const EqDSP&) = delete;
    EqDSP& operator=(const EqDSP&) = delete;

    // Any thread but the IO thread. The IO picks the box up at its next callback, which starts
    // from silent filter memory.
    void setBox(std::unique_ptr<EqCoeffBox> box);
    // A copy of the curve in use.
    EqCoeffBox box() const;
    // Boxes replaced but not yet freed: the callback held them when they were replaced.
    std::size_t retiredBoxes() const;

    // 1 passes, 0 mutes; the callback moves gainCurrent towards it.
    std::atomic<float> gainTarget{1};
    // The callback's own, set from outside only while IO is stopped.
    std::atomic<float> gainCurrent{1};
    // Clock::audioMonotonic() of the last callback that saw a sample other than 0; the creation
    // time at first.
    std::atomic<double> lastAudibleTime;
    // The last output sample written for each channel.
    std::atomic<float> lastOutL{0};
    std::atomic<float> lastOutR{0};

private:
    friend void EqIOProcessor::process(EqDSP&, const AudioBufferList&, const AudioBufferList&);

    // Samples gathered per channel for one run of the kernel.
    static constexpr std::size_t chunk = 1024;
    struct Scratch {
        float samples[2][chunk];
        float* targets[2][chunk];
    };

    const EqCoeffBox* acquireBox();
    void releaseBox();
    void freeUnusedLocked();

    std::atomic<EqCoeffBox*> box_;
    std::atomic<const EqCoeffBox*> inUse_{nullptr};
    mutable std::mutex writers_;
    std::vector<std::unique_ptr<EqCoeffBox>> retired_;

    // IO thread only.
    EqKernel::State<float> state_;
    std::uint64_t appliedGeneration_ = 0;
    std::unique_ptr<Scratch> scratch_;
};
