#pragma once

#include "audiocheck/PowerSpectrum.h"

#include <fftw3.h>

// The transform by FFTW in double precision. The plan is made once for the process; each
// instance owns its buffers, so instances may run on several threads at once.
class FftwSpectrum final : public PowerSpectrum {
public:
    FftwSpectrum();
    ~FftwSpectrum() override;
    FftwSpectrum(const FftwSpectrum&) = delete;
    FftwSpectrum& operator=(const FftwSpectrum&) = delete;

    double* input() override { return in_; }
    void transform(double* power) override;

private:
    double* in_;
    fftw_complex* out_;
};
