/*
 * Checks how EqCoeffBuilder turns bands into biquad stages. Bands go through build(), which limits
 * their values, makes one stage for each up to a maximum and scales boosts down. The resulting
 * response is then measured on the builder's own frequency grid with gridPeak() and levelAt(), in
 * decibels.
 */
#include "audio/EqCoeffBuilder.h"
#include "audio/EqBand.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Band = EqBand;

Band band(double freq, double gain, double q, const char* type = "peak") {
    return {freq, gain, q, QString::fromLatin1(type)};
}

std::vector<BiquadCoeffs> build(const Band& b, double rate = 48000) {
    return EqCoeffBuilder::build({b}, rate);
}

TEST(EqCoeffBuilder, ABoostIsScaledSoTheGridPeakIsZeroAndACutIsLeftAlone) {
    const auto boost = build(band(1000, 6, 1));
    ASSERT_EQ(boost.size(), 1u);
    // A peaking stage has b1 = a1 before the pre-gain, so their ratio is the scale applied.
    const double scale = double(boost[0].b1) / double(boost[0].a1);
    EXPECT_NEAR(scale, 0.50141, 1e-5);
    EXPECT_NEAR(-20 * std::log10(scale), 5.9961, 1e-3);
    EXPECT_NEAR(EqCoeffBuilder::gridPeak(boost, 48000), 0.0, 2e-4);

    const auto cut = build(band(1000, -6, 1));
    EXPECT_EQ(cut[0].b1, cut[0].a1);
    EXPECT_NEAR(EqCoeffBuilder::gridPeak(cut, 48000), -0.0007, 1e-4);
}

// Each pair must give identical coefficients, which shows the limits without repeating the
// formulas: 10 to 21600 Hz at a rate of 48000, gain within 24 dB either way, q from 0.1 to 18. A
// rate of zero or less is built as 48000.
TEST(EqCoeffBuilder, OutOfRangeValuesAreBuiltAtTheirLimits) {
    const struct {
        Band given;
        double rate;
        Band same;
        double sameRate;
    } cases[] = {
        {band(5, 3, 1), 48000, band(10, 3, 1), 48000},
        {band(-100, 3, 1), 48000, band(10, 3, 1), 48000},
        {band(30000, -3, 1), 48000, band(21600, -3, 1), 48000},
        {band(1000, 30, 1), 48000, band(1000, 24, 1), 48000},
        {band(1000, -40, 1), 48000, band(1000, -24, 1), 48000},
        {band(1000, 3, 0.05), 48000, band(1000, 3, 0.1), 48000},
        {band(1000, 3, 25), 48000, band(1000, 3, 18), 48000},
        {band(1000, 3, 1), 0, band(1000, 3, 1), 48000},
        {band(1000, 3, 1), -44100, band(1000, 3, 1), 48000},
        // A capital letter makes any other word a peaking stage.
        {band(200, 4, 0.7, "Lowshelf"), 48000, band(200, 4, 0.7, "peak"), 48000},
        {band(8000, 4, 0.7, "HIGHSHELF"), 48000, band(8000, 4, 0.7, "bell"), 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.freq);
        EXPECT_EQ(build(c.given, c.rate), build(c.same, c.sameRate));
    }
    // Without this, the capital-letter cases would also pass if shelves were built as peaks
    // throughout.
    EXPECT_NE(build(band(200, 4, 0.7, "lowshelf")), build(band(200, 4, 0.7, "peak")));
}

// The raised low shelf is scaled by its 6 dB, so the lows end at 0 and the highs at -6. The high
// shelf is a cut, needs no scaling and ends at the same two levels.
TEST(EqCoeffBuilder, ShelvesRaiseTheirEndOfTheBandByTheirGain) {
    const int top = EqCoeffBuilder::gridPoints - 1;
    for (const double q : {0.3, 0.707, 1.0}) {
        SCOPED_TRACE(q);
        const auto low = build(band(300, 6, q, "lowshelf"));
        EXPECT_NEAR(EqCoeffBuilder::levelAt(low, 48000, 0), 0.0, 0.3);
        EXPECT_NEAR(EqCoeffBuilder::levelAt(low, 48000, top), -6.0, 0.3);
        const auto high = build(band(3000, -6, q, "highshelf"));
        EXPECT_NEAR(EqCoeffBuilder::levelAt(high, 48000, 0), 0.0, 0.3);
        EXPECT_NEAR(EqCoeffBuilder::levelAt(high, 48000, top), -6.0, 0.3);
    }
}

TEST(EqCoeffBuilder, BuildsOneStagePerBandUpToTheLimit) {
    EXPECT_TRUE(EqCoeffBuilder::build({}, 48000).empty());

    QList<Band> bands;
    // Sixteen bands, one over the default limit of 15; the last one is dropped, as the comparison
    // with the first 15 shows.
    for (int i = 0; i < 16; ++i)
        bands.append(band(100 + 500 * i, i % 2 ? -2 : -3, 1));
    const auto all = EqCoeffBuilder::build(bands, 44100);
    ASSERT_EQ(all.size(), 15u);
    EXPECT_EQ(all, EqCoeffBuilder::build(bands.mid(0, 15), 44100));
    EXPECT_EQ(EqCoeffBuilder::build(bands, 44100, 3).size(), 3u);
}

} // namespace
