#include "audiocheck/AnalysisAccumulator.h"

#include "ffmpeg/AudioFileReader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

AnalysisAccumulator::AnalysisAccumulator(double sampleRate, int channels, FramePower& spectrum)
    : sampleRate_(sampleRate), channels_(channels), divisor_(float(std::max(1, channels))),
      blockFrames_(std::max<qint64>(1, qint64(3 * sampleRate))), spectrum_(spectrum),
      power_(FramePower::bins, 0.0), queue_(FramePower::size, 0.0f) {}

const std::vector<float>& AnalysisAccumulator::window() {
    static const std::vector<float> values = [] {
        std::vector<float> w(FramePower::size);
        for (int n = 0; n < FramePower::size; ++n)
            w[size_t(n)] = float(0.5 * (1 - std::cos(2 * std::numbers::pi * n / 8191.0)));
        return w;
    }();
    return values;
}

namespace {

struct Mixed {
    std::uint32_t peakBits;
    std::uint32_t clipped;
};

// Frames [from, from + count) of `planes` mixed to mono into `mono`, with the largest magnitude
// and the clipped samples among them. `Channels` is the channel count when known at compile
// time, else 0 and `channels` holds it; `Inverse` multiplies by 1/divisor, the same as dividing
// when the divisor is a power of two, and far quicker.
//
// Magnitudes are compared as the bits of non-negative floats, whose order as integers is the
// order of the values, and NaN or infinity (a damaged float file) becomes silence through a mask:
// no branch, so the compiler runs the loop on several frames at once.
template <int Channels, bool Inverse>
Mixed mix(const float* const* planes, int channels, float divisor, int from, int count,
          float* __restrict mono) {
    if constexpr (Channels > 0) channels = Channels;
    const std::uint32_t clipBits = std::bit_cast<std::uint32_t>(AnalysisAccumulator::clipLevel);
    const float inverse = 1.0f / divisor;
    std::uint32_t peak = 0;
    std::uint32_t clipped = 0;
    for (int i = 0; i < count; ++i) {
        float frameSum = 0;
        for (int c = 0; c < channels; ++c) {
            std::uint32_t bits = std::bit_cast<std::uint32_t>(planes[c][from + i]);
            std::uint32_t magnitude = bits & 0x7fffffffu;
            const std::uint32_t finite = -std::uint32_t(magnitude < 0x7f800000u);
            bits &= finite;
            magnitude &= finite;
            clipped += magnitude >= clipBits;
            peak = std::max(peak, magnitude);
            frameSum += std::bit_cast<float>(bits);
        }
        if constexpr (Inverse) {
            mono[i] = frameSum * inverse;
        } else {
            mono[i] = frameSum / divisor;
        }
    }
    return {peak, clipped};
}

// `sum` plus the squares of `values`, in their order. Kept out of line: inlined, the running sum
// went to memory on every step.
[[gnu::noinline]] double addSquares(double sum, const float* values, int count) {
    for (int i = 0; i < count; ++i)
        sum += double(values[i]) * double(values[i]);
    return sum;
}

} // namespace

void AnalysisAccumulator::add(const AudioBlock& block) {
    const int channels = std::min<int>(channels_, int(block.channels.size()));
    std::vector<const float*> planes(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c)
        planes[size_t(c)] = block.channels[size_t(c)].data();
    const int divisor = std::max(1, channels_);
    const bool exactInverse = (divisor & (divisor - 1)) == 0;

    std::uint32_t peak = std::bit_cast<std::uint32_t>(measured_.peak);
    qint64 clipped = 0;
    double blockSum = blockSum_;
    int f = 0;
    while (f < block.frames) {
        // Up to the next full spectrum frame or block, whichever comes first.
        const qint64 room =
            std::min<qint64>(FramePower::size - queued_, blockFrames_ - blockCount_);
        const int count = int(std::min<qint64>(block.frames - f, room));
        float* mono = queue_.data() + queued_;
        Mixed mixed;
        if (channels == 2 && exactInverse) {
            mixed = mix<2, true>(planes.data(), channels, divisor_, f, count, mono);
        } else if (channels == 1) {
            mixed = mix<1, true>(planes.data(), channels, divisor_, f, count, mono);
        } else if (exactInverse) {
            mixed = mix<0, true>(planes.data(), channels, divisor_, f, count, mono);
        } else {
            mixed = mix<0, false>(planes.data(), channels, divisor_, f, count, mono);
        }
        peak = std::max(peak, mixed.peakBits);
        clipped += mixed.clipped;
        blockSum = addSquares(blockSum, mono, count);
        queued_ += count;
        blockCount_ += count;
        f += count;

        if (blockCount_ == blockFrames_) {
            measured_.blockRms.push_back(std::sqrt(blockSum / double(blockFrames_)));
            blockSum = 0;
            blockCount_ = 0;
        }
        if (queued_ == FramePower::size) {
            spectrumFrame();
            std::memmove(queue_.data(), queue_.data() + hop, hop * sizeof(float));
            queued_ = FramePower::size - hop;
        }
    }
    measured_.peak = std::bit_cast<float>(peak);
    measured_.clippedSamples += clipped;
    measured_.samples += qint64(channels) * block.frames;
    blockSum_ = blockSum;
}

void AnalysisAccumulator::finish() {
    if (blockCount_ > qint64(sampleRate_)) {
        measured_.blockRms.push_back(std::sqrt(blockSum_ / double(blockCount_)));
    }
    blockSum_ = 0;
    blockCount_ = 0;
}

void AnalysisAccumulator::spectrumFrame() {
    const std::vector<float>& w = window();
    double* in = spectrum_.input();
    for (int n = 0; n < FramePower::size; ++n)
        in[n] = double(queue_[size_t(n)] * w[size_t(n)]);
    spectrum_.transform(power_.data());
    for (int k = 0; k < FramePower::bins; ++k)
        measured_.spectrumSum[size_t(k)] += power_[size_t(k)];
    ++measured_.spectrumFrames;
}
