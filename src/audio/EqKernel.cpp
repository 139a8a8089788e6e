/*
 * Filters a block of both channels through their biquad stages, using the widest vector build the
 * processor supports. cascade() calls that build through a pointer set at start-up. The build
 * enters run(), which copies the input to the output and then has pass() filter the output in
 * place, one group of stages at a time. pass() takes coefficients from Coeffs and history from
 * State, and writes the history back so the next block continues where this one ended. The blocks
 * of a stream must therefore come in order with the same State, and two calls must not share a
 * State at once.
 */
#include "audio/EqKernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

// GCC 12 takes the lane writes of vector types for reads of uninitialised memory, and notes that
// wide vectors change the calling convention, which nothing here relies on: both are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

// The cascade as a wavefront: one vector holds several stages of both channels, and stage s works
// on sample t − 2s at step t. A stage's input is the output its predecessor made two steps
// earlier, so the vectors of one step are independent and the feedback of each stage is the only
// chain the processor waits on. Filling and draining the wavefront at the ends of a block masks
// the stages that have no sample yet or no more. Built with contraction off (see extra.cmake).

namespace EqKernel {

namespace {

template <class T, int W> struct VecOf {
    typedef T type __attribute__((vector_size(W * sizeof(T))));
};
// Masks and shuffle indices need integer lanes as wide as the sample: 32 bits for float, 64 for
// double.
template <class T> using LaneInt = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
template <class T, int W> using Vec = typename VecOf<T, W>::type;
template <class T, int W> using Mask = typename VecOf<LaneInt<T>, W>::type;

// Copying with memcpy means `p` needs no vector alignment.
template <class T, int W> [[gnu::always_inline]] inline Vec<T, W> load(const T* p) {
    Vec<T, W> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T, int W> [[gnu::always_inline]] inline void store(T* p, const Vec<T, W>& v) {
    std::memcpy(p, &v, sizeof v);
}

// Lanes (a[W−2], a[W−1], b[0], ..., b[W−3]): the outputs of the previous stage, one stage up.
template <class T, int W>
[[gnu::always_inline]] inline Vec<T, W> shiftUp(const Vec<T, W>& a, const Vec<T, W>& b) {
    // Indices 0 to W−1 pick from `a`, W to 2W−1 from `b`. With W = 4 the mask is 2, 3, 4, 5. With
    // W = 2 it is 0, 1 and `a` comes through whole, as each vector then holds a single stage.
    Mask<T, W> m = {};
    for (int i = 0; i < W; ++i)
        m[i] = i < 2 ? W - 2 + i : W + i - 2;
    return __builtin_shuffle(a, b, m);
}

// vectors[which] without indexing the array at run time, which would move it out of registers.
template <class T, int W, int NV>
[[gnu::always_inline]] inline Vec<T, W> pick(const Vec<T, W> (&vectors)[NV], int which) {
    Vec<T, W> chosen = vectors[0];
#pragma GCC unroll 4
    for (int v = 1; v < NV; ++v)
        if (v == which) chosen = vectors[v];
    return chosen;
}

// One pass over up to NV vectors (NV·W/2 stages, from `firstStage` on).
template <class T, int W, int NV>
[[gnu::always_inline]] inline void pass(const Coeffs<T>& k, State<T>& st, int firstStage,
                                        const int S[2], const T* const in[2], T* const out[2],
                                        const std::size_t n[2]) {
    using V = Vec<T, W>;
    using M = Mask<T, W>;
    using I = LaneInt<T>;
    // Each stage takes two lanes, so a pass starting at stage 8 loads from lane 16 on.
    const int base = 2 * firstStage;

    V B0[NV], B1[NV], B2[NV], A1[NV], A2[NV], X1[NV], X2[NV], Y1[NV], Y2[NV];
    M twoG[NV] = {}, limit[NV] = {}, idle[NV] = {};
    for (int v = 0; v < NV; ++v) {
        const int at = base + v * W;
        B0[v] = load<T, W>(k.b0 + at);
        B1[v] = load<T, W>(k.b1 + at);
        B2[v] = load<T, W>(k.b2 + at);
        A1[v] = load<T, W>(k.a1 + at);
        A2[v] = load<T, W>(k.a2 + at);
        X1[v] = load<T, W>(st.x1 + at);
        X2[v] = load<T, W>(st.x2 + at);
        Y1[v] = load<T, W>(st.y1 + at);
        Y2[v] = load<T, W>(st.y2 + at);
        for (int i = 0; i < W; ++i) {
            const int g = (v * W + i) / 2, c = i & 1;
            // Stage g starts 2g steps late and then works for n[c] steps: with n = 512, stage 3 is
            // active from step 6 to step 517. For float these counters are 32-bit, so block length
            // plus lag must fit in one.
            twoG[v][i] = I(2 * g);
            limit[v][i] = I(n[c]);
            // Stages past the channel's last compute without effect and are never masked.
            idle[v][i] = g < S[c] ? 0 : -1;
        }
    }

    // Where each channel's result leaves the wavefront, and how far behind its input.
    int outVec[2] = {0, 0}, outLane[2] = {0, 0};
    std::size_t lag[2] = {0, 0};
    std::size_t minN = SIZE_MAX, end = 0;
    int maxS = 0;
    for (int c = 0; c < 2; ++c) {
        if (S[c] == 0) continue;
        // With 3 stages on the left and W = 4, the lane is 2·2 + 0 = 4: the result leaves from
        // lane 0 of vector 1, 4 steps behind its input.
        const int lane = 2 * (S[c] - 1) + c;
        outVec[c] = lane / W;
        outLane[c] = lane % W;
        lag[c] = std::size_t(2 * (S[c] - 1));
        // `minN` is where the first channel runs out of input, `end` where the last result has
        // left. A channel without stages in this pass counts for neither.
        minN = std::min(minN, n[c]);
        end = std::max(end, n[c] + lag[c]);
        maxS = std::max(maxS, S[c]);
    }
    if (maxS == 0) return;
    const T* const inL = in[0];
    const T* const inR = in[1];

    // P1 and P2 keep the raw outputs of the last two steps, apart from the masked Y1 and Y2. The
    // drain needs them: once a stage is frozen, its Y2 stays at output n − 2, and the next stage
    // would miss output n − 1.
    auto masked = [&](std::size_t from, std::size_t to, V P1[NV], V P2[NV])
        __attribute__((always_inline)) {
        for (std::size_t t = from; t < to; ++t) {
            V X[NV] = {};
            X[0] = shiftUp<T, W>(P2[0], P2[0]);
            // Lanes 0 and 1 have no stage before them, so the channels' samples enter here. The
            // comparison with n also keeps the read inside the buffer when the channels differ in
            // length.
            X[0][0] = t < n[0] ? inL[t] : T(0);
            X[0][1] = t < n[1] ? inR[t] : T(0);
#pragma GCC unroll 4
            for (int v = 1; v < NV; ++v)
                X[v] = shiftUp<T, W>(P2[v - 1], P2[v]);
            const I ti = I(t);
            V Y[NV];
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) {
                Y[v] = B0[v] * X[v] + B1[v] * X1[v] + B2[v] * X2[v] - A1[v] * Y1[v] - A2[v] * Y2[v];
                // All bits are set where a lane may update: in idle lanes, and in the others while
                // 0 ≤ t − 2g < n.
                const M on = idle[v] | ((ti >= twoG[v]) & ((ti - twoG[v]) < limit[v]));
                X2[v] = on ? X1[v] : X2[v];
                X1[v] = on ? X[v] : X1[v];
                Y2[v] = on ? Y1[v] : Y2[v];
                Y1[v] = on ? Y[v] : Y1[v];
                P2[v] = P1[v];
                P1[v] = Y[v];
            }
            for (int c = 0; c < 2; ++c) {
                // Step t delivers sample t − lag[c], whose input has been read by then. This is
                // what lets `in` and `out` be the same buffer.
                if (S[c] == 0 || t < lag[c] || t - lag[c] >= n[c]) continue;
                out[c][t - lag[c]] = pick<T, W, NV>(Y, outVec[c])[outLane[c]];
            }
        }
    };

    // Outside the masked steps every stage is under way, and the pipeline's last two outputs are
    // the stages' own last two.
    V P1[NV], P2[NV];
    // At the start of a block these seeds reach the later stages at steps 0 and 1, before any
    // stage past the first has a sample.
    for (int v = 0; v < NV; ++v) {
        P1[v] = Y1[v];
        P2[v] = Y2[v];
    }
    // The last stage gets its first sample at step 2·maxS − 2. Two steps later its Y1 and Y2 both
    // come from this block, so Y2 can replace P2. With 3 stages and 512 samples per channel, steps
    // 0 to 5 are masked, 6 to 511 are not, and 512 to 515 drain. If a channel has no more than
    // `fill` samples, the whole block runs masked.
    const std::size_t fill = std::size_t(2 * maxS);
    if (minN <= fill) {
        masked(0, end, P1, P2);
    } else {
        masked(0, fill, P1, P2);
        T* const outL = out[0];
        T* const outR = out[1];
        const bool hasL = S[0] > 0, hasR = S[1] > 0;
        for (std::size_t t = fill; t < minN; ++t) {
            V X[NV] = {};
            X[0] = shiftUp<T, W>(Y2[0], Y2[0]);
            X[0][0] = hasL ? inL[t] : T(0);
            X[0][1] = hasR ? inR[t] : T(0);
#pragma GCC unroll 4
            // All inputs are formed before any Y2 moves, because vector v takes two lanes from
            // vector v − 1.
            for (int v = 1; v < NV; ++v)
                X[v] = shiftUp<T, W>(Y2[v - 1], Y2[v]);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) {
                const V y =
                    B0[v] * X[v] + B1[v] * X1[v] + B2[v] * X2[v] - A1[v] * Y1[v] - A2[v] * Y2[v];
                X2[v] = X1[v];
                X1[v] = X[v];
                Y2[v] = Y1[v];
                Y1[v] = y;
            }
            if (hasL) outL[t - lag[0]] = pick<T, W, NV>(Y1, outVec[0])[outLane[0]];
            if (hasR) outR[t - lag[1]] = pick<T, W, NV>(Y1, outVec[1])[outLane[1]];
        }
        for (int v = 0; v < NV; ++v) {
            P1[v] = Y1[v];
            P2[v] = Y2[v];
        }
        masked(minN, end, P1, P2);
    }

    // Masking has left each stage in use with the history of its own channel's last samples, so
    // the next block continues correctly even when n[0] and n[1] differ.
    for (int v = 0; v < NV; ++v) {
        const int at = base + v * W;
        store<T, W>(st.x1 + at, X1[v]);
        store<T, W>(st.x2 + at, X2[v]);
        store<T, W>(st.y1 + at, Y1[v]);
        store<T, W>(st.y2 + at, Y2[v]);
    }
}

// Vectors of W lanes, at most K of them per pass (what the registers hold).
template <class T, int W, int K>
[[gnu::always_inline]] inline void run(const Coeffs<T>& k, State<T>& st, const T* const in[2],
                                       T* const out[2], const std::size_t n[2]) {
    constexpr int perPass = K * W / 2;
    // When perPass divides maxStages, loads of whole vectors stay within the coefficient and state
    // arrays.
    static_assert(maxStages % perPass == 0 || perPass >= maxStages);
    // A channel without stages is simply copied. Channel 0 is copied before channel 1 is read, so
    // when a copy is needed, out[0] must not overlap in[1].
    for (int c = 0; c < 2; ++c) {
        if (in[c] != out[c] && n[c] > 0) std::memmove(out[c], in[c], n[c] * sizeof(T));
    }
    const T* const src[2] = {out[0], out[1]};
    // Each pass filters the result of the one before. With perPass = 8, 10 stages take a pass of 8
    // and one of 2. A channel that has run out of stages gets S = 0 and keeps its samples.
    for (int first = 0; first < maxStages; first += perPass) {
        int S[2];
        for (int c = 0; c < 2; ++c)
            S[c] = std::clamp(std::min(k.stages[c], maxStages) - first, 0, perPass);
        const int lanesUsed = 2 * std::max(S[0], S[1]);
        if (lanesUsed == 0) break;
        // Rounds up: 5 stages use 10 lanes, and with W = 8 that is (10 + 7) / 8 = 2 vectors.
        const int vectors = (lanesUsed + W - 1) / W;
        if constexpr (K >= 1)
            if (vectors == 1) pass<T, W, 1>(k, st, first, S, src, out, n);
        if constexpr (K >= 2)
            if (vectors == 2) pass<T, W, 2>(k, st, first, S, src, out, n);
        if constexpr (K >= 3)
            if (vectors == 3) pass<T, W, 3>(k, st, first, S, src, out, n);
        if constexpr (K >= 4)
            if (vectors == 4) pass<T, W, 4>(k, st, first, S, src, out, n);
    }
}

template <class T>
using CascadeFn = void (*)(const Coeffs<T>&, State<T>&, const T* const*, T* const*,
                           const std::size_t*);

#if defined(__x86_64__) || defined(__i386__)
#define MURVALE_X86 1

// The templates are forced inline so that their vector code is built for this function's target.
// The x86 builds with a target attribute may run only on a processor that has those instructions,
// which detect() and supported() check.
[[gnu::target("avx512f")]] void cascade512f(const Coeffs<float>& k, State<float>& st,
                                            const float* const* in, float* const* out,
                                            const std::size_t* n) {
    run<float, 16, 2>(k, st, in, out, n);
}
[[gnu::target("avx512f")]] void cascade512d(const Coeffs<double>& k, State<double>& st,
                                            const double* const* in, double* const* out,
                                            const std::size_t* n) {
    run<double, 8, 4>(k, st, in, out, n);
}
[[gnu::target("avx2")]] void cascade256f(const Coeffs<float>& k, State<float>& st,
                                         const float* const* in, float* const* out,
                                         const std::size_t* n) {
    run<float, 8, 2>(k, st, in, out, n);
}
[[gnu::target("avx2")]] void cascade256d(const Coeffs<double>& k, State<double>& st,
                                         const double* const* in, double* const* out,
                                         const std::size_t* n) {
    run<double, 4, 2>(k, st, in, out, n);
}
#endif

// Without a target attribute, this build uses the instruction set the file is compiled for, which
// makes it the fallback.
void cascade128f(const Coeffs<float>& k, State<float>& st, const float* const* in,
                 float* const* out, const std::size_t* n) {
    run<float, 4, 2>(k, st, in, out, n);
}
void cascade128d(const Coeffs<double>& k, State<double>& st, const double* const* in,
                 double* const* out, const std::size_t* n) {
    run<double, 2, 4>(k, st, in, out, n);
}

Isa detect() {
#ifdef MURVALE_X86
    __builtin_cpu_init();
    // Widest first, since the first match is returned.
    if (__builtin_cpu_supports("avx512f")) return Isa::avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::avx2;
#endif
    return Isa::sse2;
}

// Chosen once, before any audio thread can ask.
const Isa best = detect();

template <class T> CascadeFn<T> chosen(Isa isa);

template <> CascadeFn<float> chosen<float>(Isa isa) {
#ifdef MURVALE_X86
    if (isa == Isa::avx512) return cascade512f;
    if (isa == Isa::avx2) return cascade256f;
#endif
    return cascade128f;
}

template <> CascadeFn<double> chosen<double>(Isa isa) {
#ifdef MURVALE_X86
    if (isa == Isa::avx512) return cascade512d;
    if (isa == Isa::avx2) return cascade256d;
#endif
    return cascade128d;
}

// These must follow `best`, as the statics of one file are initialised in order. Before that the
// pointers may be null, so another file's static initialisers must not call cascade().
const CascadeFn<float> cascadeFloat = chosen<float>(best);
const CascadeFn<double> cascadeDouble = chosen<double>(best);

} // namespace

template <class T> void State<T>::clear() {
    *this = State<T>();
}

// Lanes alternate between the channels: channel 1 clears lanes 1, 3, ..., 31 and leaves the left
// channel's history alone. `channel` must be 0 or 1.
template <class T> void State<T>::clearChannel(int channel) {
    for (int lane = channel; lane < lanes; lane += 2)
        x1[lane] = x2[lane] = y1[lane] = y2[lane] = T(0);
}

// A NaN or infinity in the history would feed back through y1 and y2 into later outputs. Counts
// above maxStages are cut to it; with no stages the answer is true.
template <class T> bool State<T>::channelFinite(int channel, int stages) const {
    for (int s = 0; s < std::min(stages, maxStages); ++s) {
        const int lane = 2 * s + channel;
        if (!std::isfinite(x1[lane]) || !std::isfinite(x2[lane]) || !std::isfinite(y1[lane]) ||
            !std::isfinite(y2[lane]))
            return false;
    }
    return true;
}

template <>
void cascade<float>(const Coeffs<float>& coeffs, State<float>& state, const float* const in[2],
                    float* const out[2], const std::size_t n[2]) {
    cascadeFloat(coeffs, state, in, out, n);
}

template <>
void cascade<double>(const Coeffs<double>& coeffs, State<double>& state, const double* const in[2],
                     double* const out[2], const std::size_t n[2]) {
    cascadeDouble(coeffs, state, in, out, n);
}

Isa instructionSet() {
    return best;
}

// Relies on the enumerators of Isa running from narrowest to widest.
bool supported(Isa isa) {
    return isa <= best;
}

// Looks the build up on each call instead of using the stored pointers. Without support for `isa`,
// `out` is left as it was, not even copied from `in`.
template <class T>
void cascadeOn(Isa isa, const Coeffs<T>& coeffs, State<T>& state, const T* const in[2],
               T* const out[2], const std::size_t n[2]) {
    if (supported(isa)) chosen<T>(isa)(coeffs, state, in, out, n);
}

// The template bodies are in this file, so other files can link to the sample types instantiated
// here.
template void cascadeOn<float>(Isa, const Coeffs<float>&, State<float>&, const float* const[2],
                               float* const[2], const std::size_t[2]);
template void cascadeOn<double>(Isa, const Coeffs<double>&, State<double>&, const double* const[2],
                                double* const[2], const std::size_t[2]);

const char* isaName(Isa isa) {
    switch (isa) {
    case Isa::avx512:
        return "avx512";
    case Isa::avx2:
        return "avx2";
    case Isa::sse2:
        break;
    }
    return "sse2";
}

template struct State<float>;
template struct State<double>;

} // namespace EqKernel
