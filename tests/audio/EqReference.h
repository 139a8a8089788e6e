/*
 * Gives equaliser tests a plain model to compare against and the buffers to feed it. TestBuffers
 * builds input and output lists, and ReferenceEq::process() filters one into the other, callback
 * by callback. Filter histories, gain and last outputs stay in the struct between calls, so a
 * comparison needs the same sequence of callbacks on both sides.
 */
#pragma once

#include "audio/BiquadCoeffs.h"
#include "audio/EqCoeffBox.h"
#include "pipewire/AudioHal.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// The per-sample loop of the equaliser written out plainly, one sample value after the other:
// what every faster form must match bit for bit.
struct ReferenceEq {
    std::uint64_t appliedGeneration = 0;
    float gainTarget = 1;
    float gainCurrent = 1;
    // Slots 0 to 14 belong to the left side and 15 to 29 to the right, so a coefficient list may
    // hold at most 15 sections.
    float sx1[30] = {}, sx2[30] = {}, sy1[30] = {}, sy2[30] = {};
    float lastOutL = 0, lastOutR = 0;
    bool audible = false;

    void process(const EqCoeffBox& box, const AudioBufferList& input,
                 const AudioBufferList& output) {
        // New coefficients start from cleared histories. The gain and the last outputs carry over.
        if (box.generation() != appliedGeneration) {
            appliedGeneration = box.generation();
            for (float* a : {sx1, sx2, sy1, sy2})
                std::memset(a, 0, sizeof sx1);
        }
        const std::vector<BiquadCoeffs>& l = box.l();
        const std::vector<BiquadCoeffs>& r = box.r();
        audible = false;
        // Output buffers without an input partner are silenced, not left with old content.
        const std::uint32_t n = std::min(input.numberBuffers, output.numberBuffers);
        for (std::uint32_t k = n; k < output.numberBuffers; ++k) {
            if (output.buffers[k].data)
                std::memset(output.buffers[k].data, 0, output.buffers[k].dataByteSize);
        }
        for (std::uint32_t k = 0; k < n; ++k) {
            const AudioBuffer& inBuffer = input.buffers[k];
            const AudioBuffer& outBuffer = output.buffers[k];
            if (!outBuffer.data) continue;
            const std::uint32_t inCount = inBuffer.dataByteSize / 4;
            const std::uint32_t outCount = outBuffer.dataByteSize / 4;
            const std::uint32_t ch = inBuffer.numberChannels;
            auto* out = static_cast<float*>(outBuffer.data);
            // With no input to filter, the output is zeroed, and histories, gain and last outputs
            // stay as they were.
            if (!inBuffer.data || std::min(inCount, outCount) == 0) {
                for (std::uint32_t p = 0; p < outCount; ++p)
                    out[p] = 0;
                continue;
            }
            const auto* in = static_cast<const float*>(inBuffer.data);
            for (std::uint32_t p = 0; p < std::min(inCount, outCount); ++p) {
                // Interleaved buffers choose the side by position, mono ones by buffer index:
                // value 3 of a stereo buffer is right, and so is all of mono buffer 1.
                const bool right = (ch < 2 && k != 0) || (ch >= 2 && p % ch != 0);
                float x = in[p];
                // Judged before filtering, so a filter still ringing after the input falls silent
                // does not count as audible.
                if (x != 0 || std::isnan(x)) audible = true;
                const std::vector<BiquadCoeffs>& list = right ? r : l;
                for (std::size_t s = 0; s < list.size(); ++s) {
                    const std::size_t i = (right ? 15 : 0) + s;
                    const BiquadCoeffs& c = list[s];
                    const float y =
                        c.b0 * x + c.b1 * sx1[i] + c.b2 * sx2[i] - c.a1 * sy1[i] - c.a2 * sy2[i];
                    sx2[i] = sx1[i];
                    sx1[i] = x;
                    sy2[i] = sy1[i];
                    sy1[i] = y;
                    x = y;
                }
                // The gain moves once per sample value, not per frame, so twice per stereo frame.
                // From 1 towards 0, the first value already gets 0.9992.
                gainCurrent = gainCurrent + (gainTarget - gainCurrent) * 0.0008f;
                out[p] = gainCurrent * x;
                (right ? lastOutR : lastOutL) = out[p];
            }
            // When the input is shorter, each side holds its last output: 4 values in and 8 out
            // leave 4 to 7 held.
            for (std::uint32_t p = inCount; p < outCount; ++p) {
                const bool right = ch >= 2 ? p % ch != 0 : k != 0;
                out[p] = right ? lastOutR : lastOutL;
            }
        }
    }
};

// Buffers for one callback, owned here. A buffer can have no data (nullptr).
struct TestBuffers {
    struct Spec {
        std::uint32_t channels;
        std::uint32_t samples;
        bool hasData = true;
    };

    explicit TestBuffers(const std::vector<Spec>& specs) : storage(specs.size()) {
        for (std::size_t i = 0; i < specs.size(); ++i) {
            // Storage exists even for a buffer without data; only its view is null.
            storage[i].assign(specs[i].samples, 0.0f);
            views.push_back({specs[i].channels, specs[i].samples * 4,
                             specs[i].hasData ? storage[i].data() : nullptr});
        }
        // Set after the loop, because growing `views` can move its array.
        list = {std::uint32_t(views.size()), views.data()};
    }
    TestBuffers(const TestBuffers& other) : TestBuffers({}) { *this = other; }
    // Copied views still point into the other object's storage, so each is redirected here; null
    // ones stay null.
    TestBuffers& operator=(const TestBuffers& other) {
        storage = other.storage;
        views = other.views;
        for (std::size_t i = 0; i < views.size(); ++i) {
            if (views[i].data) views[i].data = storage[i].data();
        }
        list = {std::uint32_t(views.size()), views.data()};
        return *this;
    }

    float* samples(std::size_t buffer) { return storage[buffer].data(); }

    std::vector<std::vector<float>> storage;
    std::vector<AudioBuffer> views;
    AudioBufferList list;
};
