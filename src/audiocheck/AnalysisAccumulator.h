#pragma once

#include "audiocheck/FramePower.h"

#include <QtGlobal>

#include <vector>

struct AudioBlock;

// What the pass over the samples found.
struct AudioMeasurements {
    // Power per bin summed over the spectrum frames.
    std::vector<double> spectrumSum = std::vector<double>(FramePower::bins, 0.0);
    qint64 spectrumFrames = 0;
    // One value per 3-second block of the mono mix.
    std::vector<double> blockRms;
    float peak = 0;
    qint64 clippedSamples = 0;
    // Every channel's samples counted.
    qint64 samples = 0;
};

// What one pass over the decoded samples gathers: the spectrum summed over half-overlapping
// Hann frames of the mono mix, the RMS of each 3-second block, the peak and the clipped samples.
// Memory stays the same however long the file is, but for one value per block.
class AnalysisAccumulator {
public:
    static constexpr int hop = FramePower::size / 2;
    static constexpr float clipLevel = 0.999f;

    AnalysisAccumulator(double sampleRate, int channels, FramePower& spectrum);

    void add(const AudioBlock& block);
    // Closes the last block when it holds more than a second.
    void finish();

    const AudioMeasurements& measurements() const { return measured_; }

    // The analysis window, w[n] = 0.5(1 - cos(2πn/8191)), kept as 32-bit floats.
    static const std::vector<float>& window();

private:
    void spectrumFrame();

    double sampleRate_;
    int channels_;
    float divisor_;
    qint64 blockFrames_;
    FramePower& spectrum_;

    AudioMeasurements measured_;
    std::vector<double> power_;
    std::vector<float> queue_;
    int queued_ = 0;
    double blockSum_ = 0;
    qint64 blockCount_ = 0;
};
