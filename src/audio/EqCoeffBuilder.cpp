/*
 * Turns each band into one normalised biquad, then measures the whole cascade on a logarithmic
 * frequency grid and turns it down when its peak is above 0 dB. The measurement uses the stored
 * float coefficients, so it sees the rounding the filter will run with. The gain correction goes
 * into the first stage, so callers get a plain stage list with no separate pre-gain to apply.
 */
#include "audio/EqCoeffBuilder.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace EqCoeffBuilder {

namespace {

double effectiveRate(double sampleRate) {
    return sampleRate > 0 ? sampleRate : 48000;
}

BiquadCoeffs stage(const EqBand& band, double fs) {
    // The upper bound is applied last, so it wins at very low rates. At 48 kHz a band at 30000 Hz
    // is moved to 21600 Hz.
    const double f = std::min(std::max(band.freq, 10.0), 0.45 * fs);
    const double g = std::clamp(band.gain, -24.0, 24.0);
    const double q = std::clamp(band.q, 0.1, 18.0);
    // This is the square root of the linear gain: 12 dB gives about 2, and a peak's centre reaches
    // A * A, about 4.
    const double A = std::pow(10.0, g / 40);
    const double w0 = 2 * std::numbers::pi * f / fs;
    const double s = std::sin(w0);
    const double c = std::cos(w0);

    double b0, b1, b2, a0, a1, a2;
    const bool lowShelf = band.type == QLatin1String("lowshelf");
    const bool highShelf = band.type == QLatin1String("highshelf");
    if (lowShelf || highShelf) {
        // The shelf slope comes from the band's Q, limited to 0.4 ... 2.
        const double k = q <= 0.4 ? 1.5 : 1 / std::min(q, 2.0) - 1;
        // A Q of 1 gives k = 0. At Q 2 and 24 dB, k is -0.5 and the sum falls to about -0.12, so
        // the floor keeps the square root real.
        const double alpha = s / 2 * std::sqrt(std::max((A + 1 / A) * k + 2, 0.01));
        const double r = 2 * std::sqrt(A) * alpha;
        if (lowShelf) {
            b0 = A * ((A + 1) - (A - 1) * c + r);
            b1 = 2 * A * ((A - 1) - (A + 1) * c);
            b2 = A * ((A + 1) - (A - 1) * c - r);
            a0 = (A + 1) + (A - 1) * c + r;
            a1 = -2 * ((A - 1) + (A + 1) * c);
            a2 = (A + 1) + (A - 1) * c - r;
        } else {
            b0 = A * ((A + 1) + (A - 1) * c + r);
            b1 = -2 * A * ((A - 1) + (A + 1) * c);
            b2 = A * ((A + 1) + (A - 1) * c - r);
            a0 = (A + 1) - (A - 1) * c + r;
            a1 = 2 * ((A - 1) - (A + 1) * c);
            a2 = (A + 1) - (A - 1) * c - r;
        }
    } else {
        const double alpha = s / (2 * q);
        b0 = 1 + alpha * A;
        b1 = -2 * c;
        b2 = 1 - alpha * A;
        a0 = 1 + alpha / A;
        a1 = -2 * c;
        a2 = 1 - alpha / A;
    }
    // Dividing by a0 makes the leading denominator coefficient 1, which is why it isn't stored and
    // stageLevel adds a literal 1.
    return {float(b0 / a0), float(b1 / a0), float(b2 / a0), float(a1 / a0), float(a2 / a0)};
}

// Evaluates numerator and denominator on the unit circle at w radians per sample. The floors keep
// the division and logarithm finite; a complete null reads as -180 dB.
double stageLevel(const BiquadCoeffs& k, double w) {
    const double c1 = std::cos(w), s1 = std::sin(w);
    const double c2 = std::cos(2 * w), s2 = std::sin(2 * w);
    const double b0 = k.b0, b1 = k.b1, b2 = k.b2, a1 = k.a1, a2 = k.a2;
    const double nRe = b0 + b1 * c1 + b2 * c2, nIm = -(b1 * s1 + b2 * s2);
    const double dRe = 1 + a1 * c1 + a2 * c2, dIm = -(a1 * s1 + a2 * s2);
    const double n2 = nRe * nRe + nIm * nIm;
    const double d2 = std::max(dRe * dRe + dIm * dIm, 1e-12);
    return 20 * std::log10(std::max(std::sqrt(n2 / d2), 1e-9));
}

} // namespace

double levelAt(const std::vector<BiquadCoeffs>& stages, double sampleRate, int i) {
    const double fs = effectiveRate(sampleRate);
    // At 48 kHz, point 0 is 20 Hz, point 120 about 657 Hz and point 240 is 21600 Hz.
    const double f = 20 * std::pow(0.45 * fs / 20, double(i) / (gridPoints - 1));
    const double w = 2 * std::numbers::pi * f / fs;
    double level = 0;
    for (const BiquadCoeffs& k : stages)
        level += stageLevel(k, w);
    return level;
}

double gridPeak(const std::vector<BiquadCoeffs>& stages, double sampleRate) {
    double peak = -120;
    for (int i = 0; i < gridPoints; ++i)
        peak = std::max(peak, levelAt(stages, sampleRate, i));
    return peak;
}

std::vector<BiquadCoeffs> build(const QList<EqBand>& bands, double sampleRate, int limit) {
    const double fs = effectiveRate(sampleRate);
    std::vector<BiquadCoeffs> stages;
    const qsizetype count = std::min<qsizetype>(bands.size(), std::max(limit, 0));
    for (qsizetype i = 0; i < count; ++i)
        stages.push_back(stage(bands[i], fs));
    if (stages.empty()) return stages;

    const double peak = gridPeak(stages, fs);
    if (peak > 0) {
        const float scale = float(std::pow(10.0, -peak / 20));
        // Scaling one stage's numerator shifts the whole cascade's level without changing its
        // shape or poles. A 6 dB peak gives a scale of about 0.5; a peak at or below 0 dB is left
        // alone.
        stages[0].b0 *= scale;
        stages[0].b1 *= scale;
        stages[0].b2 *= scale;
    }
    return stages;
}

} // namespace EqCoeffBuilder
