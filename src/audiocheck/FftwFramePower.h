#pragma once

#include "audiocheck/FramePower.h"

#include <fftw3.h>

// The transform by FFTW in double precision. The plan is made once for the process; each
// instance owns its buffers, so instances may run on several threads at once.
class FftwFramePower final : public FramePower {
public:
    FftwFramePower();
    ~FftwFramePower() override;
    FftwFramePower(const FftwFramePower&) = delete;
    FftwFramePower& operator=(const FftwFramePower&) = delete;

    double* input() override { return in_; }
    void transform(double* power) override;

private:
    double* in_;
    fftw_complex* out_;
};
