// The equaliser's inner loop. The cascade (stereo, 16 stages, in double) is measured against the
// plain per-sample cascade in the same run, block for block: it must be at least 3 times as fast
// and allocates nothing. The IO callback as the chain runs it (float, 15 stages a channel, gain
// ramp included) is reported beside it and allocates nothing either.
#include "BenchSummary.h"
#include "audio/EqBand.h"
#include "audio/EqCoeffBox.h"
#include "audio/EqIOProcessor.h"
#include "audio/EqKernel.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

// Counted by the replaced operator new below. A benchmark takes the difference around one call, so
// what the library allocates between calls doesn't count; nor does memory taken on another thread
// or straight from malloc.
thread_local long allocations = 0;

// The last run's figures, judged once all have run.
struct {
    // Both stay 0 if the cascade benchmark is filtered out, and the check in main then fails,
    // because it needs a reference above 0.
    double ns = 0, plainNs = 0;
    // Each cascade run overwrites its count, while the callback's is a running sum over its
    // layouts and gain cases and so has to start at 0.
    long cascadeAllocations = -1, callbackAllocations = 0;
} figures;

constexpr std::size_t frames = 1024;
// PlainCascade's histories hold 32 lanes, two channels of 16 stages, so a larger count here needs
// larger arrays there.
constexpr int stages = 16;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Lanes alternate between the channels: stage s of channel c sits at 2 * s + c, the order
// PlainCascade reads.
EqKernel::Coeffs<double> coefficients(int count) {
    // Stable peaking stages at spread frequencies: the signal neither dies out nor grows.
    EqKernel::Coeffs<double> k;
    k.stages[0] = k.stages[1] = count;
    for (int lane = 0; lane < 2 * count; ++lane) {
        // The integer division gives both channels of a stage the same frequency: lanes 6 and 7
        // are stage 3, with w = 0.17 radians per sample. The last stage reaches 0.77, well below
        // pi.
        const double w = 0.02 + 0.05 * (lane / 2), alpha = 0.1, a = 1.1;
        const double a0 = 1 + alpha / a;
        k.b0[lane] = (1 + alpha * a) / a0;
        k.b1[lane] = -2 * std::cos(w) / a0;
        k.b2[lane] = (1 - alpha * a) / a0;
        k.a1[lane] = -2 * std::cos(w) / a0;
        // With a0 = 1.0909 this is 0.833; staying below 1 keeps the feedback stable.
        k.a2[lane] = (1 - alpha / a) / a0;
    }
    return k;
}

// The per-sample loop, stage after stage, for interleaved stereo.
struct PlainCascade {
    // The histories outlive a call to run, so successive blocks continue one signal, as they do
    // with the kernel's own state.
    double x1[32] = {}, x2[32] = {}, y1[32] = {}, y2[32] = {};

    void run(const EqKernel::Coeffs<double>& k, const double* in, double* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            for (int c = 0; c < 2; ++c) {
                double x = in[2 * i + std::size_t(c)];
                for (int s = 0; s < k.stages[c]; ++s) {
                    const int l = 2 * s + c;
                    // Every coefficient is already divided by a0, so y needs no scaling here.
                    const double y = k.b0[l] * x + k.b1[l] * x1[l] + k.b2[l] * x2[l] -
                                     k.a1[l] * y1[l] - k.a2[l] * y2[l];
                    // The older value moves first; overwriting x1 before this would put the
                    // current sample in both places. The same goes for y2 and y1.
                    x2[l] = x1[l];
                    x1[l] = x;
                    y2[l] = y1[l];
                    y1[l] = y;
                    // A stage's output is the next one's input, which makes each sample depend on
                    // the whole chain before it.
                    x = y;
                }
                out[2 * i + std::size_t(c)] = x;
            }
        }
    }
};

// Both cascades filter the same noise with the same coefficients, the kernel from one array per
// channel and the plain loop from interleaved samples.
void BM_CascadeStereo16StagesDouble(benchmark::State& state) {
    const EqKernel::Coeffs<double> k = coefficients(stages);
    EqKernel::State<double> kernelState;
    PlainCascade plain;
    // A fixed seed gives every run the same input.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> interleaved(2 * frames), plainOut(2 * frames);
    std::vector<double> channel[2] = {std::vector<double>(frames), std::vector<double>(frames)};
    for (double& x : interleaved)
        x = u(rng);
    for (std::size_t i = 0; i < frames; ++i) {
        channel[0][i] = interleaved[2 * i];
        channel[1][i] = interleaved[2 * i + 1];
    }
    std::vector<double> out[2] = {std::vector<double>(frames), std::vector<double>(frames)};
    const double* const in[2] = {channel[0].data(), channel[1].data()};
    double* const outputs[2] = {out[0].data(), out[1].data()};
    const std::size_t n[2] = {frames, frames};

    // Warm: the first blocks pay for caches and the wide units' start.
    for (int i = 0; i < 50; ++i) {
        EqKernel::cascade<double>(k, kernelState, in, outputs, n);
        plain.run(k, interleaved.data(), plainOut.data(), frames);
    }
    double kernelSeconds = 0, plainSeconds = 0;
    long kernelAllocations = 0;
    for (auto _ : state) {
        // The counter is read outside the span from t0 to t1, so counting adds nothing to the
        // kernel's time.
        const long before = allocations;
        const double t0 = now();
        EqKernel::cascade<double>(k, kernelState, in, outputs, n);
        const double t1 = now();
        kernelAllocations += allocations - before;
        benchmark::DoNotOptimize(out[0].data());
        // The library's clock stops for the plain cascade, which is why both sides are timed by
        // hand with now().
        state.PauseTiming();
        const double t2 = now();
        plain.run(k, interleaved.data(), plainOut.data(), frames);
        const double t3 = now();
        benchmark::DoNotOptimize(plainOut.data());
        state.ResumeTiming();
        kernelSeconds += t1 - t0;
        plainSeconds += t3 - t2;
    }
    // One iteration is 1024 * 2 * 16 = 32768 stage-samples, so a block taking 32.8 microseconds
    // comes to about 1 ns each.
    const double stageSamples = double(state.iterations()) * frames * 2 * stages;
    const double ns = 1e9 * kernelSeconds / stageSamples;
    const double plainNs = 1e9 * plainSeconds / stageSamples;
    state.counters["ns_per_stage_sample"] = ns;
    state.counters["plain_ns_per_stage_sample"] = plainNs;
    state.counters["speedup"] = plainNs / ns;
    state.counters["allocations"] = double(kernelAllocations);
    state.SetLabel(EqKernel::isaName(EqKernel::instructionSet()));
    // The library may call this function several times with growing iteration counts; the last
    // call's figures stay.
    figures.ns = ns;
    figures.plainNs = plainNs;
    figures.cascadeAllocations = kernelAllocations;
}
BENCHMARK(BM_CascadeStereo16StagesDouble)->MinTime(1);

// One chain callback: 15 stages a channel, in the layout given, at a steady gain or fading.
void BM_EqIOProcessorFloat15Stages(benchmark::State& state) {
    const bool interleaved = state.range(0) == 1;
    const bool fading = state.range(1) == 1;
    EqDSP dsp;
    QList<EqBand> bands;
    // The first value grows with the square, from 60 to 60 * 225 = 13500, which stays below half
    // the 48000 rate.
    for (int i = 0; i < 15; ++i)
        bands.append({60.0 * (i + 1) * (i + 1), i % 2 ? -3.0 : 2.0, 1.4, QStringLiteral("peak")});
    dsp.setBox(EqCoeffBox::build(bands, bands, 48000));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> in[2], out[2];
    std::vector<AudioBuffer> inViews, outViews;
    const int buffers = interleaved ? 1 : 2;
    const std::uint32_t channels = interleaved ? 2 : 1;
    const std::size_t samples = interleaved ? 2 * frames : frames;
    // Each buffer gets its full size before its address is taken, since a later resize could move
    // the samples away from the view. Interleaved, one buffer holds 2048 floats, 8192 bytes;
    // otherwise two hold 4096 bytes each.
    for (int b = 0; b < buffers; ++b) {
        in[b].resize(samples);
        out[b].resize(samples);
        for (float& x : in[b])
            x = u(rng);
        inViews.push_back({channels, std::uint32_t(samples * 4), in[b].data()});
        outViews.push_back({channels, std::uint32_t(samples * 4), out[b].data()});
    }
    // The lists point into the view vectors, so nothing may be appended to those from here on.
    const AudioBufferList input{std::uint32_t(buffers), inViews.data()};
    const AudioBufferList output{std::uint32_t(buffers), outViews.data()};

    long count = 0, callbackAllocations = 0;
    for (auto _ : state) {
        // Fading, the target turns every 8 callbacks and the ramp runs on every sample.
        if (fading) dsp.gainTarget = float(count++ / 8 % 2);
        const long before = allocations;
        EqIOProcessor::process(dsp, input, output);
        callbackAllocations += allocations - before;
        benchmark::DoNotOptimize(out[0].data());
    }
    const double stageSamples = double(state.iterations()) * frames * 2 * 15;
    // Rate and invert together turn the total into seconds per stage-sample, comparable between
    // the layouts.
    state.counters["stage_samples"] =
        benchmark::Counter(stageSamples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations"] = double(callbackAllocations);
    state.SetLabel(std::string(interleaved ? "interleaved stereo" : "two mono buffers") +
                   ", 1024 frames" + (fading ? ", fading" : ""));
    // Adding up means one allocation in any case is enough to break the limit of 0.
    figures.callbackAllocations += callbackAllocations;
}
BENCHMARK(BM_EqIOProcessorFloat15Stages)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void* allocate(std::size_t size, std::size_t alignment) {
    ++allocations;
    // malloc(0) may return null, which would be taken for exhausted memory below.
    if (size == 0) size = 1;
    // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
    // 128. The unaligned operator new passes 0 and so takes malloc.
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

} // namespace

// The standard array and nothrow forms forward to these two operators by default, so they are
// counted as well.
void* operator new(std::size_t size) {
    return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, std::size_t(alignment));
}
// Memory from malloc and from aligned_alloc both goes back through free, so the four forms of
// delete can be alike.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A ratio of at most 1/3 is the threefold speed: 0.5 ns against 1.8 gives 0.28 and holds.
    BenchSummary::check("audio_eq", "cascade ns per stage-sample", figures.ns, "plain cascade",
                        figures.plainNs, 1.0 / 3);
    BenchSummary::atMost("audio_eq", "cascade allocations", double(figures.cascadeAllocations), 0);
    BenchSummary::atMost("audio_eq", "callback allocations", double(figures.callbackAllocations),
                         0);
    return BenchSummary::exitCode();
}
