#pragma once

#include <cstddef>

// The biquad cascade of both channels, the equaliser's inner loop. Lane 2·s + c holds stage s of
// channel c (0 left, 1 right); a channel uses stages 0 to stages[c] − 1. Every stage computes
//     y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2
// in that order and in the sample type, so any build of the kernel gives the same bits as that
// line written out per sample (no fused multiply-add).
namespace EqKernel {

constexpr int maxStages = 16;
constexpr int lanes = 2 * maxStages;

template <class T> struct Coeffs {
    alignas(64) T b0[lanes] = {};
    alignas(64) T b1[lanes] = {};
    alignas(64) T b2[lanes] = {};
    alignas(64) T a1[lanes] = {};
    alignas(64) T a2[lanes] = {};
    int stages[2] = {0, 0};
};

// The previous two inputs and outputs of every stage.
template <class T> struct State {
    alignas(64) T x1[lanes] = {};
    alignas(64) T x2[lanes] = {};
    alignas(64) T y1[lanes] = {};
    alignas(64) T y2[lanes] = {};

    void clear();
    void clearChannel(int channel);
    // Whether every remembered value of the channel's first `stages` stages is a finite number.
    bool channelFinite(int channel, int stages) const;
};

// Filters n[c] samples of each channel from in[c] to out[c] (in place when they are the same).
template <class T>
void cascade(const Coeffs<T>& coeffs, State<T>& state, const T* const in[2], T* const out[2],
             const std::size_t n[2]);

// The vector instructions a build of the cascade uses, widest last.
enum class Isa { sse2, avx2, avx512 };
// The widest this processor has: the one cascade() uses.
Isa instructionSet();
bool supported(Isa isa);
const char* isaName(Isa isa);
// The cascade built for `isa`, when this processor has it (nothing happens otherwise).
template <class T>
void cascadeOn(Isa isa, const Coeffs<T>& coeffs, State<T>& state, const T* const in[2],
               T* const out[2], const std::size_t n[2]);

} // namespace EqKernel
