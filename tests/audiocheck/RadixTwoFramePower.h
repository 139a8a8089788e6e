#pragma once

#include "audiocheck/FftwFramePower.h"
#include "audiocheck/FramePower.h"

#include <memory>
#include <vector>

// The slow reference transform the analyser's FFTW path must agree with: an iterative radix-2
// decimation in time over 13 bits, with each stage's twiddle a running product of its step.
class RadixTwoFramePower final : public FramePower {
public:
    RadixTwoFramePower() : re_(size), im_(size) {}
    double* input() override { return re_.data(); }
    void transform(double* power) override;

private:
    std::vector<double> re_;
    std::vector<double> im_;
};

// Runs FFTW and the reference on every frame, hands on FFTW's powers, and keeps the largest
// difference seen relative to each frame's largest power.
class ComparingFramePower final : public FramePower {
public:
    ComparingFramePower();
    double* input() override { return input_.data(); }
    void transform(double* power) override;

    double worstRelativeDifference() const { return worst_; }
    int frames() const { return frames_; }

private:
    std::vector<double> input_;
    std::vector<double> reference_;
    std::unique_ptr<FftwFramePower> fftw_;
    RadixTwoFramePower radix_;
    double worst_ = 0;
    int frames_ = 0;
};
