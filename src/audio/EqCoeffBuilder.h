#pragma once

#include "audio/BiquadCoeffs.h"
#include "audio/EqBand.h"

#include <QList>

#include <vector>

// Bands to a cascade of peaking and shelving biquads for one channel at one sample rate, with a
// pre-gain that keeps the cascade's peak at or below 0 dB.
namespace EqCoeffBuilder {

constexpr int stageLimit = 15;
// The frequencies the peak is looked for at: 20 Hz to 0.45·fs, logarithmically spaced.
constexpr int gridPoints = 241;

// One stage per band, the first `limit` bands in order. A rate of 0 or less is taken as 48 kHz.
std::vector<BiquadCoeffs> build(const QList<EqBand>& bands, double sampleRate,
                                int limit = stageLimit);

// The cascade's level in dB at the grid's point i, from the stored coefficients.
double levelAt(const std::vector<BiquadCoeffs>& stages, double sampleRate, int i);
// The largest of the grid levels, at least −120.
double gridPeak(const std::vector<BiquadCoeffs>& stages, double sampleRate);

} // namespace EqCoeffBuilder
