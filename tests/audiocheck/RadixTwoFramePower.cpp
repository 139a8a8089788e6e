/*
 * Computes the power spectrum of one real frame with a plain in-place FFT, and runs it beside FFTW
 * to measure how far the two differ. The caller fills input() and then calls transform(), which
 * overwrites that buffer, so it must be refilled before each call.
 */
#include "RadixTwoFramePower.h"

#include <algorithm>
#include <cmath>
#include <numbers>

void RadixTwoFramePower::transform(double* power) {
    // The input is real, and the last call left its spectrum's imaginary parts here.
    std::fill(im_.begin(), im_.end(), 0.0);
    for (unsigned i = 0; i < unsigned(size); ++i) {
        unsigned reversed = 0;
        for (int bit = 0; bit < 13; ++bit)
            reversed |= ((i >> bit) & 1u) << (12 - bit);
        // Each pair is swapped once: i = 1 swaps with 4096, and i = 4096 finds 1 and leaves it.
        if (reversed > i) {
            std::swap(re_[i], re_[reversed]);
            std::swap(im_[i], im_[reversed]);
        }
    }
    for (int length = 2; length <= size; length *= 2) {
        const double angle = -2 * std::numbers::pi / length;
        const double stepRe = std::cos(angle);
        const double stepIm = std::sin(angle);
        for (int start = 0; start < size; start += length) {
            double wRe = 1, wIm = 0;
            for (int m = start; m < start + length / 2; ++m) {
                const int other = m + length / 2;
                const double tRe = wRe * re_[size_t(other)] - wIm * im_[size_t(other)];
                const double tIm = wRe * im_[size_t(other)] + wIm * re_[size_t(other)];
                re_[size_t(other)] = re_[size_t(m)] - tRe;
                im_[size_t(other)] = im_[size_t(m)] - tIm;
                re_[size_t(m)] += tRe;
                im_[size_t(m)] += tIm;
                // wRe must keep its old value until wIm has been worked out from it.
                const double nextRe = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = nextRe;
            }
        }
    }
    for (int k = 0; k < bins; ++k)
        power[k] = re_[size_t(k)] * re_[size_t(k)] + im_[size_t(k)] * im_[size_t(k)];
}

ComparingFramePower::ComparingFramePower()
    : input_(size), reference_(bins), fftw_(std::make_unique<FftwFramePower>()) {}

void ComparingFramePower::transform(double* power) {
    std::copy(input_.begin(), input_.end(), fftw_->input());
    std::copy(input_.begin(), input_.end(), radix_.input());
    fftw_->transform(power);
    radix_.transform(reference_.data());
    const double largest = *std::max_element(reference_.begin(), reference_.end());
    // A silent frame has no largest power to divide by; it still counts in frames_.
    if (largest > 0) {
        for (int k = 0; k < bins; ++k)
            worst_ = std::max(worst_, std::fabs(power[k] - reference_[size_t(k)]) / largest);
    }
    ++frames_;
}
