/*
 * Turns both channels' stages into one finished curve: each list is cut to the stage limit, then
 * its coefficients are interleaved into the kernel's lanes, leaving the IO callback no layout
 * work.
 */
#include "audio/EqCoeffBox.h"

#include "audio/EqCoeffBuilder.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<std::uint64_t> lastGeneration{0};

} // namespace

EqCoeffBox::EqCoeffBox() : EqCoeffBox({}, {}) {}

// The counter is incremented before use, so generations start at 1 and differ from the 0 an EqDSP
// begins with.
EqCoeffBox::EqCoeffBox(std::vector<BiquadCoeffs> l, std::vector<BiquadCoeffs> r)
    : l_(std::move(l)), r_(std::move(r)), generation_(++lastGeneration) {
    l_.resize(std::min<std::size_t>(l_.size(), EqCoeffBuilder::stageLimit));
    r_.resize(std::min<std::size_t>(r_.size(), EqCoeffBuilder::stageLimit));
    const std::vector<BiquadCoeffs>* channels[2] = {&l_, &r_};
    for (int c = 0; c < 2; ++c) {
        kernel_.stages[c] = int(channels[c]->size());
        for (std::size_t s = 0; s < channels[c]->size(); ++s) {
            const BiquadCoeffs& k = (*channels[c])[s];
            // Left fills even lanes and right odd ones: the right channel's stage 3 lands in lane
            // 7.
            const std::size_t lane = 2 * s + std::size_t(c);
            kernel_.b0[lane] = k.b0;
            kernel_.b1[lane] = k.b1;
            kernel_.b2[lane] = k.b2;
            kernel_.a1[lane] = k.a1;
            kernel_.a2[lane] = k.a2;
        }
    }
}

std::unique_ptr<EqCoeffBox> EqCoeffBox::build(const QList<EqBand>& l, const QList<EqBand>& r,
                                              double sampleRate) {
    return std::make_unique<EqCoeffBox>(EqCoeffBuilder::build(l, sampleRate),
                                        EqCoeffBuilder::build(r, sampleRate));
}
