/*
 * Runs one IO callback: filters the input into the output through the current curve, then ramps
 * the gain over the result. Samples are gathered per channel into fixed scratch blocks, filtered
 * there and scattered back to their output positions, so mono and interleaved buffers share one
 * kernel. Filter memory, gain and last output samples carry over to the next callback through
 * EqDSP. The curve stays marked in use until filtering and the filter memory check are done.
 */
#include "audio/EqIOProcessor.h"

#include "base/Clock.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace EqIOProcessor {

namespace {

constexpr int left = 0;
constexpr int right = 1;

// The count is the smaller of the two lists' buffer counts, so an index below it is valid in both.
struct Layout {
    const AudioBufferList& input;
    const AudioBufferList& output;
    std::uint32_t count;

    // Samples of buffer k that are filtered (0 when the buffer takes no part).
    std::uint32_t samples(std::uint32_t k) const {
        const AudioBuffer& in = input.buffers[k];
        const AudioBuffer& out = output.buffers[k];
        if (!in.data || !out.data) return 0;
        // Sizes are in bytes and samples are 4-byte floats; the shorter buffer sets the limit.
        return std::min(in.dataByteSize, out.dataByteSize) / 4;
    }
};

// Where a channel's next sample is, in the order the samples come.
struct Cursor {
    std::uint32_t buffer = 0;
    std::uint32_t position = 0;
};

// Gathers up to `room` of the channel's samples from where the cursor stands, noting where each
// result goes. True when some sample was not 0.
bool gather(const Layout& layout, int channel, Cursor& cursor, float* samples, float** targets,
            std::size_t room, std::size_t& gathered) {
    bool audible = false;
    gathered = 0;
    while (gathered < room && cursor.buffer < layout.count) {
        const std::uint32_t k = cursor.buffer;
        const std::uint32_t m = layout.samples(k);
        const std::uint32_t channels = layout.input.buffers[k].numberChannels;
        // With mono buffers, the first is left and later ones are right. A buffer with two or more
        // channels feeds both cascades: its first channel goes left and the others go right.
        const bool mine = channels >= 2 || ((k == 0) == (channel == left));
        if (m == 0 || cursor.position >= m || !mine) {
            ++cursor.buffer;
            cursor.position = 0;
            continue;
        }
        const auto* in = static_cast<const float*>(layout.input.buffers[k].data);
        auto* out = static_cast<float*>(layout.output.buffers[k].data);
        std::uint32_t p = cursor.position;
        if (channels < 2) {
            const std::size_t take = std::min<std::size_t>(m - p, room - gathered);
            for (std::size_t i = 0; i < take; ++i) {
                const float x = in[p + i];
                audible |= x != 0.0f;
                samples[gathered + i] = x;
                targets[gathered + i] = out + p + i;
            }
            gathered += take;
            p += std::uint32_t(take);
        } else {
            // A full block can stop in the middle of a frame, so the place within it is worked out
            // again. Resuming a stereo buffer at position 5 gives 1, a right sample.
            std::uint32_t rest = p % channels;
            for (; p < m && gathered < room; ++p) {
                const bool isLeft = rest == 0;
                if (++rest == channels) rest = 0;
                if (isLeft != (channel == left)) continue;
                const float x = in[p];
                audible |= x != 0.0f;
                samples[gathered] = x;
                targets[gathered] = out + p;
                ++gathered;
            }
        }
        // A position equal to the buffer's length is fine here; the next pass moves on to the
        // following buffer.
        cursor.position = p;
    }
    return audible;
}

} // namespace

#if defined(__x86_64__) || defined(__i386__)
// The previous control register is kept so that the destructor gives the thread back its own
// floating-point mode.
FlushDenormals::FlushDenormals() : saved_(_mm_getcsr()) {
    // Flush-to-zero and denormals-are-zero.
    _mm_setcsr(unsigned(saved_) | 0x8040u);
}
FlushDenormals::~FlushDenormals() {
    _mm_setcsr(unsigned(saved_));
}
#elif defined(__aarch64__)
FlushDenormals::FlushDenormals() {
    unsigned long fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    saved_ = fpcr;
    fpcr |= 1ul << 24;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
}
FlushDenormals::~FlushDenormals() {
    __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_));
}
#else
// Other architectures keep their floating-point mode unchanged.
FlushDenormals::FlushDenormals() : saved_(0) {}
FlushDenormals::~FlushDenormals() {}
#endif

void process(EqDSP& dsp, const AudioBufferList& input, const AudioBufferList& output) {
    FlushDenormals flush;
    const EqCoeffBox* box = dsp.acquireBox();
    // Memory left by another curve's filters doesn't fit the new coefficients, so it is cleared
    // before the first sample. Comparing generations also catches a new box at a reused address.
    if (box->generation() != dsp.appliedGeneration_) {
        dsp.appliedGeneration_ = box->generation();
        dsp.state_.clear();
    }
    const EqKernel::Coeffs<float>& coeffs = box->kernel();

    const std::uint32_t n = std::min(input.numberBuffers, output.numberBuffers);
    // Output buffers without an input counterpart are silenced, as nothing below writes to them.
    for (std::uint32_t k = n; k < output.numberBuffers; ++k) {
        const AudioBuffer& out = output.buffers[k];
        if (out.data) std::memset(out.data, 0, out.dataByteSize);
    }

    // The cascades first, in place in the output: they do not depend on the gain.
    const Layout layout{input, output, n};
    bool audible = false;
    Cursor cursors[2];
    EqDSP::Scratch& scratch = *dsp.scratch_;
    for (;;) {
        std::size_t counts[2];
        for (int c : {left, right})
            audible |= gather(layout, c, cursors[c], scratch.samples[c], scratch.targets[c],
                              EqDSP::chunk, counts[c]);
        // The channels can run out at different times, so the loop ends only when neither gathered
        // a sample; the kernel gets a separate count for each.
        if (counts[left] == 0 && counts[right] == 0) break;
        const float* const in[2] = {scratch.samples[left], scratch.samples[right]};
        float* const out[2] = {scratch.samples[left], scratch.samples[right]};
        EqKernel::cascade<float>(coeffs, dsp.state_, in, out, counts);
        for (int c : {left, right}) {
            for (std::size_t i = 0; i < counts[c]; ++i)
                *scratch.targets[c][i] = scratch.samples[c][i];
        }
    }
    for (int c : {left, right}) {
        // One bad sample from any program must not silence the channel until the curve changes.
        if (!dsp.state_.channelFinite(c, coeffs.stages[c])) dsp.state_.clearChannel(c);
    }
    // The coefficients are a reference into the box, so it can't be released before their last use
    // above.
    dsp.releaseBox();

    // Then the gain, in the order the samples come. Once the ramp stands still it stays put for
    // the rest of the callback, since the target is read once.
    float gain = dsp.gainCurrent.load(std::memory_order_relaxed);
    const float target = dsp.gainTarget.load(std::memory_order_relaxed);
    bool settled = false;
    float lastL = dsp.lastOutL.load(std::memory_order_relaxed);
    float lastR = dsp.lastOutR.load(std::memory_order_relaxed);
    for (std::uint32_t k = 0; k < n; ++k) {
        const AudioBuffer& outBuffer = output.buffers[k];
        if (!outBuffer.data) continue;
        auto* out = static_cast<float*>(outBuffer.data);
        const std::uint32_t outCount = outBuffer.dataByteSize / 4;
        const std::uint32_t inCount = input.buffers[k].dataByteSize / 4;
        const std::uint32_t m = layout.samples(k);
        // Without usable input the output is silenced, and the remembered last samples stay as
        // they were.
        if (m == 0) {
            std::memset(out, 0, std::size_t(outCount) * 4);
            continue;
        }
        std::uint32_t p = 0;
        for (; p < m && !settled; ++p) {
            const float next = gain + (target - gain) * rampFactor;
            // The step comes to nothing at the target, or when it is too small to change the
            // float. The same inputs would give the same result again, so the remaining samples
            // use a constant gain.
            if (next == gain) {
                settled = true;
                break;
            }
            gain = next;
            out[p] = gain * out[p];
        }
        for (; p < m; ++p)
            out[p] = gain * out[p];

        const std::uint32_t channels = input.buffers[k].numberChannels;
        if (channels < 2) {
            (k == 0 ? lastL : lastR) = out[m - 1];
        } else {
            // Rounds down to the start of the last frame. With two channels, 8 samples give left 6
            // and right 7; with 7 samples, the last frame is incomplete, giving left 6 and right
            // 5.
            lastL = out[(m - 1) / channels * channels];
            if (m >= 2) lastR = out[(m - 1) % channels != 0 ? m - 1 : m - 2];
        }
        // When the output is longer than the input, the tail holds each side's last output value
        // instead of dropping to zero. With 6 stereo samples in and room for 8, position 6 repeats
        // left and 7 repeats right.
        for (std::uint32_t q = inCount; q < outCount; ++q) {
            const bool isRight = channels >= 2 ? q % channels != 0 : k != 0;
            out[q] = isRight ? lastR : lastL;
        }
    }
    dsp.gainCurrent.store(gain, std::memory_order_relaxed);
    dsp.lastOutL.store(lastL, std::memory_order_relaxed);
    dsp.lastOutR.store(lastR, std::memory_order_relaxed);
    // Audibility was judged on the input, before filter and gain, so a muted chain still records
    // that something is playing.
    if (audible) dsp.lastAudibleTime.store(Clock::audioMonotonic(), std::memory_order_relaxed);
}

} // namespace EqIOProcessor
