/*
 * Tests the audio callback, EqIOProcessor::process, and the vector kernels beneath it. Output is
 * compared bit for bit with plain per-sample loops, so a faster kernel may not change even a
 * rounding. An EqDSP carries the filter history, the gain ramp and the current coefficient box
 * from one call to the next, which is why most tests call process repeatedly on the same object.
 * Other tests cover the ramp, the time of the last audible sound, recovery from NaN, freedom from
 * allocations, and curves replaced by other threads while the callback runs.
 */
#include "AllocationCounter.h"
#include "EqReference.h"

#include "audio/EqBand.h"
#include "audio/EqCoeffBuilder.h"
#include "audio/EqIOProcessor.h"
#include "audio/EqKernel.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

namespace {

using Band = EqBand;
using Spec = TestBuffers::Spec;

// The values are drawn inside braces, which C++ evaluates from left to right, so frequency, gain,
// q and type take their random numbers in a fixed order.
QList<Band> randomBands(std::mt19937& rng, int count) {
    std::uniform_real_distribution<double> freq(20, 20000), gain(-12, 12), q(0.3, 8);
    const char* types[] = {"peak", "lowshelf", "highshelf"};
    QList<Band> bands;
    for (int i = 0; i < count; ++i)
        bands.append({freq(rng), gain(rng), q(rng), QString::fromLatin1(types[rng() % 3])});
    return bands;
}

// About silentShare of the samples become exact zeros, mixed in among the random ones. A share of
// 0 turns this off, because the dice never fall below 0.
void fillRandom(std::mt19937& rng, TestBuffers& buffers, double silentShare = 0.1) {
    std::uniform_real_distribution<float> sample(-1, 1);
    std::uniform_real_distribution<double> dice(0, 1);
    for (auto& samples : buffers.storage) {
        for (float& s : samples)
            s = dice(rng) < silentShare ? 0.0f : sample(rng);
    }
}

void fillWith(TestBuffers& buffers, float value) {
    for (auto& samples : buffers.storage)
        std::fill(samples.begin(), samples.end(), value);
}

// The bytes of every buffer, no-data buffers as empty.
std::vector<std::vector<float>> contents(const TestBuffers& buffers) {
    std::vector<std::vector<float>> all;
    for (std::size_t i = 0; i < buffers.views.size(); ++i)
        all.push_back(buffers.views[i].data ? buffers.storage[i] : std::vector<float>{});
    return all;
}

// Compares bytes rather than values: with == a NaN would differ from itself, and -0 would equal 0.
// Empty buffers are skipped, since their data() may be null and memcmp must not be given that.
bool sameBits(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        if (!a[i].empty() &&
            std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0)
            return false;
    }
    return true;
}

// Runs every layout with two pairs of curves against ReferenceEq. The layouts cover mismatched
// channel counts and lengths, absent data and input that is also the output. Curve and gain change
// between calls, so the state carried over is compared as well.
TEST(EqIOProcessor, MatchesThePlainPerSampleLoopBitForBit) {
    // A Spec gives the channels, the sample values in the buffer counted over all channels, and
    // whether it has data. {2, 512} is therefore 256 stereo frames, and {2, 101} ends in the
    // middle of a frame.
    const struct {
        const char* name;
        std::vector<Spec> in;
        std::vector<Spec> out;
        bool inPlace = false;
    } layouts[] = {
        {"interleaved stereo", {{2, 512}}, {{2, 512}}},
        {"interleaved, odd length", {{2, 101}}, {{2, 101}}},
        {"two mono buffers", {{1, 256}, {1, 256}}, {{1, 256}, {1, 256}}},
        {"mono buffers of two lengths", {{1, 300}, {1, 200}}, {{1, 300}, {1, 200}}},
        {"one mono buffer", {{1, 256}}, {{1, 256}}},
        {"three channels interleaved", {{3, 300}}, {{3, 300}}},
        {"three mono buffers", {{1, 100}, {1, 100}, {1, 100}}, {{1, 100}, {1, 100}, {1, 100}}},
        {"more outputs than inputs", {{1, 128}, {1, 128}}, {{1, 128}, {1, 128}, {1, 64}}},
        {"more inputs than outputs", {{1, 128}, {1, 128}}, {{1, 128}}},
        {"interleaved output longer", {{2, 100}}, {{2, 161}}},
        {"mono outputs longer", {{1, 50}, {1, 40}}, {{1, 70}, {1, 70}}},
        {"output shorter", {{2, 200}}, {{2, 120}}},
        {"buffers without data", {{1, 64, false}, {1, 64}}, {{1, 64}, {1, 64, false}}},
        {"an empty input", {{2, 0}}, {{2, 16}}},
        {"longer than one gathering", {{2, 5000}}, {{2, 5000}}},
        {"long mono buffers", {{1, 3000}, {1, 2500}}, {{1, 3000}, {1, 2500}}},
        {"in place", {{2, 300}}, {{2, 300}}, true},
    };
    std::mt19937 rng(7);
    const QList<Band> templateL = randomBands(rng, 5), templateR = randomBands(rng, 5);
    QList<Band> fullL = templateL + randomBands(rng, 10);
    const struct {
        const char* name;
        QList<Band> firstL, firstR, secondL, secondR;
    } curves[] = {
        {"full then other", fullL, templateR.mid(0, 2), randomBands(rng, 3), fullL},
        {"flat then curve", {}, {}, templateL, templateR},
    };

    for (const auto& curve : curves) {
        for (const auto& layout : layouts) {
            SCOPED_TRACE(std::string(curve.name) + ", " + layout.name);
            EqDSP dsp;
            ReferenceEq reference;
            dsp.setBox(EqCoeffBox::build(curve.firstL, curve.firstR, 44100));
            // Calls 0 and 1 run the first curve at full gain. The gain starts to fall at call 2,
            // the curve changes at call 3 during the fade, and from call 4 the gain rises again.
            for (int call = 0; call < 6; ++call) {
                if (call == 2) dsp.gainTarget = reference.gainTarget = 0;
                if (call == 4) dsp.gainTarget = reference.gainTarget = 1;
                if (call == 3) dsp.setBox(EqCoeffBox::build(curve.secondL, curve.secondR, 96000));
                TestBuffers input(layout.in), output(layout.out);
                fillRandom(rng, input);
                // A value that the random input cannot contain, so output samples that process
                // leaves unwritten show up in the comparison.
                fillWith(output, 7.0f);
                // Copied before processing, because the in-place layout overwrites its input.
                TestBuffers referenceInput = input, referenceOutput = output;
                if (layout.inPlace) {
                    output = input;
                    referenceOutput = input;
                }
                reference.process(dsp.box(), referenceInput.list, referenceOutput.list);
                {
                    // The mode lasts until the end of this block, so it covers the call to process
                    // and not the comparisons after it.
                    EqIOProcessor::FlushDenormals sameModeAsTheCallback;
                    EqIOProcessor::process(dsp, input.list,
                                           layout.inPlace ? input.list : output.list);
                }
                const auto got = contents(layout.inPlace ? input : output);
                ASSERT_TRUE(sameBits(got, contents(referenceOutput))) << "call " << call;
                // The results must agree beyond the samples: a difference in the ramp or the last
                // outputs might not be heard until a later call.
                ASSERT_EQ(dsp.gainCurrent.load(), reference.gainCurrent);
                ASSERT_EQ(dsp.lastOutL.load(), reference.lastOutL);
                ASSERT_EQ(dsp.lastOutR.load(), reference.lastOutR);
            }
        }
    }
}

// Calls the kernel directly on each instruction set that the machine supports, in float and in
// double. The stage counts include none, unequal channels and the full 16; the lengths include
// zero and unequal ones, so the loops also have to handle leftover samples.
TEST(EqIOProcessor, EveryBuildOfTheCascadeMatchesThePlainLoop) {
    using EqKernel::Isa;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    for (const Isa isa : {Isa::sse2, Isa::avx2, Isa::avx512}) {
        if (!EqKernel::supported(isa)) continue;
        for (const auto& [stagesL, stagesR] :
             {std::pair{0, 1}, {1, 0}, {1, 1}, {3, 15}, {15, 7}, {15, 15}, {16, 16}, {9, 16}}) {
            for (const auto& [nL, nR] : {std::pair<std::size_t, std::size_t>{0, 5},
                                         {1, 1},
                                         {7, 40},
                                         {31, 30},
                                         {33, 33},
                                         {1024, 1024}}) {
                SCOPED_TRACE(std::string(EqKernel::isaName(isa)) + " " + std::to_string(stagesL) +
                             "/" + std::to_string(stagesR) + " " + std::to_string(nL) + "/" +
                             std::to_string(nR));
                for (int kind = 0; kind < 2; ++kind) {
                    // The argument serves to pick the sample type; its value is not used.
                    auto check = [&](auto zero) {
                        using T = decltype(zero);
                        EqKernel::Coeffs<T> k;
                        k.stages[0] = stagesL;
                        k.stages[1] = stagesR;
                        // The feedback ranges keep every stage stable: a1 lies between -0.7 and
                        // -0.3 and a2 between -0.2 and 0.2, so |a1| stays below 1 + a2, which is
                        // at least 0.8. Unstable stages could grow to infinities and make the
                        // comparison useless.
                        for (int lane = 0; lane < EqKernel::lanes; ++lane) {
                            k.b0[lane] = T(0.5 + 0.1 * u(rng));
                            k.b1[lane] = T(0.3 * u(rng));
                            k.b2[lane] = T(0.2 * u(rng));
                            k.a1[lane] = T(-0.5 + 0.2 * u(rng));
                            k.a2[lane] = T(0.2 * u(rng));
                        }
                        // Declared outside the rounds, so the second round starts from the history
                        // that the first one left in both versions.
                        EqKernel::State<T> state, plain;
                        for (int round = 0; round < 2; ++round) {
                            std::vector<T> in[2] = {std::vector<T>(nL), std::vector<T>(nR)};
                            for (auto& channel : in)
                                for (T& x : channel)
                                    x = T(u(rng));
                            std::vector<T> out[2] = {std::vector<T>(nL), std::vector<T>(nR)};
                            const T* const inputs[2] = {in[0].data(), in[1].data()};
                            T* const outputs[2] = {out[0].data(), out[1].data()};
                            const std::size_t n[2] = {nL, nR};
                            EqKernel::cascadeOn<T>(isa, k, state, inputs, outputs, n);
                            for (int c = 0; c < 2; ++c) {
                                for (std::size_t i = 0; i < n[c]; ++i) {
                                    T x = in[c][i];
                                    for (int s = 0; s < k.stages[c]; ++s) {
                                        // The stages of the two channels alternate in the lanes:
                                        // stage 3 of the right channel is lane 2 * 3 + 1 = 7.
                                        const int l = 2 * s + c;
                                        // The order of the terms matters. Floating-point sums
                                        // depend on grouping, so a rearranged expression could
                                        // differ from the kernels in the last bit.
                                        const T y = k.b0[l] * x + k.b1[l] * plain.x1[l] +
                                                    k.b2[l] * plain.x2[l] - k.a1[l] * plain.y1[l] -
                                                    k.a2[l] * plain.y2[l];
                                        // The older value has to move first, or x2 would receive
                                        // the new input instead of the previous one.
                                        plain.x2[l] = plain.x1[l];
                                        plain.x1[l] = x;
                                        plain.y2[l] = plain.y1[l];
                                        plain.y1[l] = y;
                                        x = y;
                                    }
                                    ASSERT_EQ(std::memcmp(&x, &out[c][i], sizeof x), 0)
                                        << "channel " << c << " sample " << i;
                                }
                            }
                        }
                    };
                    if (kind == 0)
                        check(0.0f);
                    else
                        check(0.0);
                }
            }
        }
    }
}

// The gain moves towards its target with each sample value, not each stereo frame: the distance
// left shrinks to 0.9992 of itself. After the 4000 values of the buffer a falling gain is
// 0.9992^4000, about 0.041, so 0.5 has become about 0.020.
TEST(EqIOProcessor, WithoutStagesTheOutputIsTheInputTimesTheRampedGain) {
    EqDSP dsp;
    TestBuffers input({{2, 4000}}), output({{2, 4000}});
    fillWith(input, 0.5f);
    // At the initial gain of 1 and without stages, the samples pass through exactly.
    EqIOProcessor::process(dsp, input.list, output.list);
    for (float s : output.storage[0])
        ASSERT_EQ(s, 0.5f);

    // Muting: the gain falls by 0.9992 a sample value, smoothly, and rises the same way.
    dsp.gainTarget = 0;
    EqIOProcessor::process(dsp, input.list, output.list);
    const std::vector<float> falling = output.storage[0];
    dsp.gainTarget = 1;
    EqIOProcessor::process(dsp, input.list, output.list);
    const std::vector<float> rising = output.storage[0];
    // Falling, the distance to the target is the sample itself; rising, it is what is missing from
    // 0.5. Both ratios must be 0.9992 at every step, so a jump anywhere would show.
    for (std::size_t p = 1; p < falling.size(); ++p) {
        ASSERT_NEAR(falling[p] / falling[p - 1], 0.9992, 1e-5) << p;
        ASSERT_NEAR((0.5 - rising[p]) / (0.5 - rising[p - 1]), 0.9992, 1e-3) << p;
    }
    EXPECT_NEAR(falling.front(), 0.5 * 0.9992, 1e-6);
    EXPECT_NEAR(falling.back(), 0.5 * std::pow(0.9992, 4000), 1e-5);
}

TEST(EqIOProcessor, AudibleCallbacksStampTheTime) {
    // Installed before the EqDSP, because the time of creation is its first audible time.
    auto clock = VirtualClock::install();
    EqDSP dsp;
    const double created = dsp.lastAudibleTime;
    EXPECT_EQ(created, clock->monotonic());

    TestBuffers input({{1, 64}, {1, 64}}), output({{1, 64}, {1, 64}});
    clock->advance(5);
    EqIOProcessor::process(dsp, input.list, output.list);
    EXPECT_EQ(dsp.lastAudibleTime, created) << "all zeros";

    // One small value at the very end of the second buffer is enough, so the search has to cover
    // every buffer to its last sample.
    input.samples(1)[63] = 1e-3f;
    EqIOProcessor::process(dsp, input.list, output.list);
    EXPECT_EQ(dsp.lastAudibleTime, created + 5);

    clock->advance(2);
    input.samples(1)[63] = 0;
    // A NaN is not equal to zero and counts as sound. The stamp is then created + 5 + 2.
    input.samples(0)[0] = std::numeric_limits<float>::quiet_NaN();
    EqIOProcessor::process(dsp, input.list, output.list);
    EXPECT_EQ(dsp.lastAudibleTime, created + 7);
    VirtualClock::uninstall();
}

// A recursive filter feeds its output back, so a single NaN would stay in its history for good.
// The history has to be usable again by the next callback, while the rest of the current one may
// remain NaN.
TEST(EqIOProcessor, ANotANumberDoesNotSilenceAChannelForGood) {
    EqDSP dsp;
    dsp.setBox(EqCoeffBox::build({{1000, 6, 1, "peak"}}, {{1000, 6, 1, "peak"}}, 48000));
    TestBuffers input({{2, 256}}), output({{2, 256}});
    std::mt19937 rng(3);
    fillRandom(rng, input, 0);
    // Even positions are the left channel, so this is left frame 5. Position 200 is left again and
    // still affected; 201 is right, whose filter has its own history.
    input.samples(0)[10] = std::numeric_limits<float>::quiet_NaN();
    EqIOProcessor::process(dsp, input.list, output.list);
    EXPECT_TRUE(std::isnan(output.samples(0)[200]));
    EXPECT_TRUE(std::isfinite(output.samples(0)[201])) << "the right channel is untouched";

    fillRandom(rng, input, 0);
    EqIOProcessor::process(dsp, input.list, output.list);
    for (float s : output.storage[0])
        ASSERT_TRUE(std::isfinite(s));
}

// An allocation can block or take a lock, which a real-time audio callback cannot afford. The
// layouts include unequal lengths and counts, so the less direct paths are measured too.
TEST(EqIOProcessor, CallbacksAllocateNothing) {
    EqDSP dsp;
    std::mt19937 rng(5);
    const std::vector<std::pair<std::vector<Spec>, std::vector<Spec>>> layouts = {
        {{{2, 4096}}, {{2, 4096}}},
        {{{1, 1024}, {1, 1024}}, {{1, 1024}, {1, 1024}, {1, 8}}},
        {{{3, 999}}, {{3, 1200}}},
    };
    for (const auto& [in, out] : layouts) {
        TestBuffers input(in), output(out);
        fillRandom(rng, input);
        dsp.setBox(EqCoeffBox::build(randomBands(rng, 15), randomBands(rng, 12), 48000));
        dsp.gainTarget = float(rng() % 2);
        // Created after the buffers and the box, whose own allocations are not to be counted.
        CountAllocations allocations;
        for (int i = 0; i < 3; ++i)
            EqIOProcessor::process(dsp, input.list, output.list);
        EXPECT_EQ(allocations.count(), 0);
    }
}

// Writers on two threads swap curves while the callback runs on a third; every box taken is
// whole, and the replaced ones are freed once the callback lets go of them.
TEST(EqIOProcessor, CurvesSwappedFromTwoThreadsDuringIO) {
    EqDSP dsp;
    std::atomic<bool> stop{false};
    std::atomic<long> callbacks{0};
    // Atomic, as it is set on the callback thread and read on the main one.
    std::atomic<bool> finite{true};
    std::thread io([&] {
        TestBuffers input({{1, 256}, {1, 256}}), output({{1, 256}, {1, 256}});
        std::mt19937 rng(1);
        while (!stop) {
            fillRandom(rng, input, 0);
            EqIOProcessor::process(dsp, input.list, output.list);
            // A box of mixed or freed coefficients would tend to make the filter blow up. The
            // input stays within 1, so a magnitude over 100 or a value that is not finite is taken
            // as a sign of that.
            for (const auto& buffer : output.storage)
                for (float s : buffer)
                    if (!std::isfinite(s) || std::abs(s) > 100) finite = false;
            ++callbacks;
        }
    });
    auto writer = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 300; ++i) {
            dsp.setBox(EqCoeffBox::build(randomBands(rng, 1 + int(rng() % 15)),
                                         randomBands(rng, int(rng() % 16)), 48000));
            dsp.gainTarget = float(rng() % 2);
        }
    };
    std::thread a(writer, 2), b(writer, 3);
    a.join();
    b.join();
    // The writers may finish before the callback thread has done much, so the test waits until it
    // has run 50 times.
    while (callbacks < 50)
        std::this_thread::yield();
    stop = true;
    // The callback must have ended before the last swap below, so that no box is still in use by
    // it.
    io.join();
    EXPECT_TRUE(finite);
    // With no callback running, this swap can free every replaced box, and the count has to be 0.
    dsp.setBox(EqCoeffBox::build({}, {}, 48000));
    EXPECT_EQ(dsp.retiredBoxes(), 0u);
}

} // namespace
