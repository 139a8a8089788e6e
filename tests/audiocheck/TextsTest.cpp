/*
 * Pins the exact strings the audio check shows for sizes, durations, measurements and scores, plus
 * the height given to the summary text. The cases sit on either side of rounding and unit limits,
 * where a small change in the formatting would show first.
 */
#include "support/QtPrinters.h"
#include "audiocheck/AudioCheckTexts.h"

#include <gtest/gtest.h>

namespace {

TEST(AudioCheckTexts, SizeAndDuration) {
    EXPECT_EQ(AudioCheckTexts::sizeText(2500000), u"2.5MB");
    EXPECT_EQ(AudioCheckTexts::sizeText(1000000), u"1.0MB");
    // The unit is chosen before rounding: 999999 is under a million, so it stays in KB and rounds
    // up to 1000.
    EXPECT_EQ(AudioCheckTexts::sizeText(999999), u"1000KB");
    EXPECT_EQ(AudioCheckTexts::sizeText(1000), u"1KB");
    EXPECT_EQ(AudioCheckTexts::sizeText(999), u"999B");
    EXPECT_EQ(AudioCheckTexts::sizeText(500), u"500B");
    EXPECT_EQ(AudioCheckTexts::sizeText(0), u"0B");

    EXPECT_EQ(AudioCheckTexts::durationText(65 * 44100, 44100), u"1分05秒");
    // Seconds are rounded before they are split into minutes: 59.5 becomes 60 and so 1分00秒, while
    // 59.49 stays 59秒.
    EXPECT_EQ(AudioCheckTexts::durationText(qint64(59.5 * 48000), 48000), u"1分00秒");
    EXPECT_EQ(AudioCheckTexts::durationText(qint64(59.49 * 48000), 48000), u"59秒");
    // Minutes run on past the hour: 3725 = 62 * 60 + 5.
    EXPECT_EQ(AudioCheckTexts::durationText(3725 * 8000, 8000), u"62分05秒");
    EXPECT_EQ(AudioCheckTexts::durationText(100, 44100), u"0秒");
    // A zero rate or zero length gives no text, yet 100 frames still give 0秒.
    EXPECT_FALSE(AudioCheckTexts::durationText(44100, 0));
    EXPECT_FALSE(AudioCheckTexts::durationText(0, 44100));
}

TEST(AudioCheckTexts, RowValues) {
    AudioCheckResult r;
    r.bandwidthHz = 20138.9;
    r.completenessPct = 99.5;
    r.dynamicDb = 14.54;
    EXPECT_EQ(AudioCheckTexts::bandwidthValue(r), u"延伸到20.1kHz");
    EXPECT_EQ(AudioCheckTexts::completenessValue(r), u"100%");
    EXPECT_EQ(AudioCheckTexts::dynamicValue(r), u"14.5dB");
    EXPECT_EQ(AudioCheckTexts::scoreText(7), u"7分");

    // With no transition width set, the shape reads as reaching the top.
    EXPECT_EQ(AudioCheckTexts::shapeValue(r), u"延伸到顶");
    r.transitionWidthHz = 950.4;
    EXPECT_EQ(AudioCheckTexts::shapeValue(r), u"W=950Hz");
    // Still under 1000, so it is written in Hz although it rounds to 1000.
    r.transitionWidthHz = 999.5;
    EXPECT_EQ(AudioCheckTexts::shapeValue(r), u"W=1000Hz");
    r.transitionWidthHz = 1234;
    EXPECT_EQ(AudioCheckTexts::shapeValue(r), u"W=1.2kHz");

    // Whole kHz values drop the decimal, and below 1000 the fraction is cut off, so 999.9 gives
    // 999Hz.
    for (const auto& [rate, text] : {std::pair{44100.0, u"44.1kHz"},
                                     {96000.0, u"96kHz"},
                                     {88200.0, u"88.2kHz"},
                                     {48000.0, u"48kHz"},
                                     {800.0, u"800Hz"},
                                     {999.9, u"999Hz"}}) {
        r.sampleRate = rate;
        EXPECT_EQ(AudioCheckTexts::sampleRateValue(r), QString::fromUtf16(text)) << rate;
    }

    // A peak of zero still carries the minus sign, and any ratio above zero counts as clipping
    // even when it prints as 0.00%.
    r.peakDb = 0;
    r.clippedRatio = 1e-7;
    EXPECT_EQ(AudioCheckTexts::clippingValue(r), u"峰值-0.0dB・削波0.00%");
    r.peakDb = -0.3;
    r.clippedRatio = 0.012345;
    EXPECT_EQ(AudioCheckTexts::clippingValue(r), u"峰值-0.3dB・削波1.23%");
    r.peakDb = -12.06;
    r.clippedRatio = 0;
    EXPECT_EQ(AudioCheckTexts::clippingValue(r), u"峰值-12.1dB・无削波");
}

// Lines are 20 high and at least one is given. An excess of 0.1 is forgiven, so 20.1 stays at 20,
// while 60.11 needs a fourth line.
TEST(AudioCheckTexts, SummaryHeightIsWholeLinesWithATenthOfSlack) {
    for (const auto& [fitting, height] : {std::pair{0.0, 20.0},
                                          {20.0, 20.0},
                                          {20.05, 20.0},
                                          {20.1, 20.0},
                                          {20.2, 40.0},
                                          {40.0, 40.0},
                                          {59.0, 60.0},
                                          {60.11, 80.0}})
        EXPECT_EQ(AudioCheckTexts::summaryHeight(fitting), height) << fitting;
}

} // namespace
