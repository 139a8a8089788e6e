#pragma once

#include "audio/BiquadCoeffs.h"
#include "audio/EqBand.h"
#include "audio/EqKernel.h"

#include <QList>

#include <cstdint>
#include <memory>
#include <vector>

// One curve: the stages of both channels, never changed after it is made. Each box made gets a
// generation number of its own, by which the IO callback tells a new curve from the one it runs
// (an address can come back once a box is freed).
class EqCoeffBox {
public:
    // Both channels pass unfiltered.
    EqCoeffBox();
    // At most 15 stages a channel are used.
    EqCoeffBox(std::vector<BiquadCoeffs> l, std::vector<BiquadCoeffs> r);
    // Both channels' cascades built at the rate.
    static std::unique_ptr<EqCoeffBox> build(const QList<EqBand>& l, const QList<EqBand>& r,
                                             double sampleRate);

    const std::vector<BiquadCoeffs>& l() const { return l_; }
    const std::vector<BiquadCoeffs>& r() const { return r_; }
    std::uint64_t generation() const { return generation_; }
    // The stages laid out for the kernel.
    const EqKernel::Coeffs<float>& kernel() const { return kernel_; }

private:
    std::vector<BiquadCoeffs> l_;
    std::vector<BiquadCoeffs> r_;
    std::uint64_t generation_;
    EqKernel::Coeffs<float> kernel_;
};
