/*
 * Tests the audio analysis from four sides: whole fixture files, generated samples, hand-drawn
 * spectra and the bare score tables. Fixtures go through analyzeSync, while Synth feeds an
 * accumulator directly and drawn() skips even that, handing finished measurements to evaluate().
 * The last tests watch memory through AllocationCounter and run several analyses at once,
 * comparing them with the same files analysed alone. Expected values sit close to the thresholds,
 * so a small change in a limit shows up here.
 */
#include "AllocationCounter.h"
#include "AudioFixtures.h"
#include "support/QtPrinters.h"
#include "RadixTwoFramePower.h"

#include "audiocheck/AnalysisAccumulator.h"
#include "audiocheck/AudioAnalyzer.h"
#include "audiocheck/AudioCheckComments.h"
#include "core/Log.h"
#include "ffmpeg/AudioFileReader.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>

namespace {

QUrl fixtureUrl(const char* name) {
    return QUrl::fromLocalFile(AudioFixtures::path(QString::fromLatin1(name)));
}

// Both sentences are compared whole with the summary, so a change of wording has to be made here
// too.
const QString losslessShell = QStringLiteral("高音是被一刀切掉的，切口后面空空荡荡——这是低码率有损"
                                             "文件套了无损外壳的典型样子，实际音质按有损算。建议换"
                                             "真无损的版本。");
const QString lossyCut = QStringLiteral("高音是被一刀切掉的，切口后面空空荡荡——低码率压缩的典型样"
                                        "子，细节就剩这么多了。想要更好的音质，得换更高码率或无损的"
                                        "版本。");

// Puts the six part scores in one vector, so that two analyses can be compared in one check and a
// failure prints them all.
std::vector<int> scores(const AudioCheckResult& r) {
    return {r.bandwidthScore, r.shapeScore,      r.completenessScore,
            r.dynamicScore,   r.sampleRateScore, r.clipScore};
}

// The base class supplies `home`, under whose data directory the drawn-spectrum test reads the
// log.
class AnalyzerTest : public TempHomeTest {};

// Each file is made to show one thing; the analysis must find it.
TEST_F(AnalyzerTest, FixturesGradeAsTheyWereMade) {
    {
        SCOPED_TRACE("full-band source");
        const auto r = AudioAnalyzer::analyzeSync(fixtureUrl("source.flac"));
        ASSERT_TRUE(r.ok()) << r.error().message.toStdString();
        // 22050 Hz is half of 44100, the top of the spectrum. With no cut-off below it, width and
        // floor stay empty and the shape gets its full 10.
        EXPECT_EQ(r.value().bandwidthHz, 22050);
        EXPECT_EQ(r.value().bandwidthScore, 7);
        EXPECT_FALSE(r.value().transitionWidthHz);
        EXPECT_FALSE(r.value().floorAboveDb);
        EXPECT_EQ(r.value().shapeScore, 10);
        EXPECT_EQ(r.value().sampleRateScore, 5);
        EXPECT_EQ(r.value().clipScore, 10);
        EXPECT_NEAR(r.value().durationSec, 12, 1e-9);
        EXPECT_EQ(r.value().fileName, u"source.flac");
        EXPECT_GT(r.value().fileSizeBytes, 100000);
        // The level swells and falls: the loud blocks stand well below the peak.
        EXPECT_GT(r.value().dynamicDb, 10);
    }
    // One row per container of a transcode. Both rows of a bit rate share their frequency limits,
    // because wrapping the decoded sound in FLAC does not bring the lost treble back; only the
    // sentence expected differs.
    struct Transcode {
        const char* name;
        double lowest, highest;
        const QString& verdict;
    };
    for (const Transcode& t : {Transcode{"t128.mp3", 16000, 17300, lossyCut},
                               Transcode{"t128.flac", 16000, 17300, losslessShell},
                               Transcode{"t320.mp3", 19500, 20600, lossyCut},
                               Transcode{"t320.flac", 19500, 20600, losslessShell}}) {
        SCOPED_TRACE(t.name);
        const auto r = AudioAnalyzer::analyzeSync(fixtureUrl(t.name));
        ASSERT_TRUE(r.ok()) << r.error().message.toStdString();
        EXPECT_GE(r.value().bandwidthHz, t.lowest);
        EXPECT_LE(r.value().bandwidthHz, t.highest);
        ASSERT_TRUE(r.value().transitionWidthHz);
        // A drop narrower than 250 Hz onto a floor more than 110 dB down is what earns the lowest
        // shape score, 1.
        EXPECT_LT(*r.value().transitionWidthHz, 250);
        ASSERT_TRUE(r.value().floorAboveDb);
        EXPECT_LT(*r.value().floorAboveDb, -110);
        EXPECT_EQ(r.value().shapeScore, 1);
        EXPECT_EQ(AudioCheckComments::summary(r.value()), t.verdict);
    }
    for (const char* name : {"lp8k.flac", "lp12k.flac", "lp16k.flac"}) {
        SCOPED_TRACE(name);
        const auto r = AudioAnalyzer::analyzeSync(fixtureUrl(name));
        ASSERT_TRUE(r.ok()) << r.error().message.toStdString();
        // A gentle filter is a slope, never taken for a lossy cut.
        ASSERT_TRUE(r.value().transitionWidthHz);
        // Here a cut-off is found, unlike in the full-band source, but the wide transition keeps
        // the shape score at 8 or more.
        EXPECT_GE(*r.value().transitionWidthHz, 1800);
        EXPECT_GE(r.value().shapeScore, 8);
        const QString verdict = AudioCheckComments::summary(r.value());
        EXPECT_NE(verdict, losslessShell);
        EXPECT_NE(verdict, lossyCut);
    }
    struct Rate {
        const char* name;
        double rate;
        int rateScore, bandwidthScore;
    };
    // The bandwidth score follows from half the rate: 48000 gives 24000 Hz and 8, while 88200
    // gives 44100 Hz, past the 40000 needed for 10.
    for (const Rate& rate : {Rate{"r48000.flac", 48000, 6, 8}, Rate{"r88200.flac", 88200, 8, 10},
                             Rate{"r96000.flac", 96000, 9, 10}}) {
        SCOPED_TRACE(rate.name);
        const auto r = AudioAnalyzer::analyzeSync(fixtureUrl(rate.name));
        ASSERT_TRUE(r.ok()) << r.error().message.toStdString();
        EXPECT_EQ(r.value().sampleRate, rate.rate);
        EXPECT_EQ(r.value().sampleRateScore, rate.rateScore);
        EXPECT_EQ(r.value().bandwidthHz, rate.rate / 2);
        EXPECT_EQ(r.value().bandwidthScore, rate.bandwidthScore);
    }
    {
        SCOPED_TRACE("clipped");
        const auto r = AudioAnalyzer::analyzeSync(fixtureUrl("clipped.wav"));
        ASSERT_TRUE(r.ok());
        // More than one sample in a thousand is clipped, which puts the file in the lowest clip
        // score tested, 5.
        EXPECT_GT(r.value().clippedRatio, 0.001);
        EXPECT_EQ(r.value().clipScore, 5);
        EXPECT_GT(r.value().peakDb, -0.01);
    }
    {
        SCOPED_TRACE("one second: no 3-second block");
        const auto r = AudioAnalyzer::analyzeSync(fixtureUrl("one.flac"));
        ASSERT_TRUE(r.ok());
        // Without a block there is no loudness to set against the peak, so the range is reported
        // as 0 dB and falls into the lowest score.
        EXPECT_EQ(r.value().dynamicDb, 0);
        EXPECT_EQ(r.value().dynamicScore, 1);
    }
    {
        SCOPED_TRACE("reading ends at the end of the samples, not at the header's length");
        const auto huge = AudioAnalyzer::analyzeSync(fixtureUrl("huge.wav"));
        ASSERT_TRUE(huge.ok());
        EXPECT_NEAR(huge.value().durationSec, 1, 1e-9);
        const auto cut = AudioAnalyzer::analyzeSync(fixtureUrl("truncated.flac"));
        ASSERT_TRUE(cut.ok());
        // The limits are wide on purpose of the check: some sound before the break must be kept,
        // but how much the decoder can recover is not fixed.
        EXPECT_GT(cut.value().durationSec, 2);
        EXPECT_LT(cut.value().durationSec, 8);
    }
}

TEST_F(AnalyzerTest, TheTransformAgreesWithTheReferenceOnEveryFixture) {
    for (const char* name : {"source.flac", "t128.mp3", "t320.flac", "lp8k.flac", "lp16k.flac",
                             "r96000.flac", "clipped.wav", "one.flac", "truncated.flac"}) {
        SCOPED_TRACE(name);
        // The first run measures how far the two transforms differ, the second grades with the
        // reference alone. Together they show that a difference within 1e-9 changes neither a
        // score nor the summary.
        ComparingFramePower both;
        const auto fftw = AudioAnalyzer::analyzeSync(fixtureUrl(name), both);
        RadixTwoFramePower reference;
        const auto slow = AudioAnalyzer::analyzeSync(fixtureUrl(name), reference);
        ASSERT_TRUE(fftw.ok());
        ASSERT_TRUE(slow.ok());
        // Without this, a comparison that saw no frames would pass with a difference of 0.
        EXPECT_GT(both.frames(), 0);
        EXPECT_LE(both.worstRelativeDifference(), 1e-9);
        EXPECT_EQ(scores(fftw.value()), scores(slow.value()));
        EXPECT_EQ(fftw.value().bandwidthHz, slow.value().bandwidthHz);
        EXPECT_EQ(AudioCheckComments::summary(fftw.value()),
                  AudioCheckComments::summary(slow.value()));
    }
}

TEST_F(AnalyzerTest, BadFilesGiveTheirErrorAndNeverAResult) {
    const QString reader = QString::fromLatin1(AudioFileReader::errorDomain);
    const QString analyser = QStringLiteral("AudioCheck");
    struct Case {
        const char* name;
        QString domain;
        int code;
    };
    // The domain tells who refused the file. The reader's errors mean that it could not be opened
    // or has no audio stream; the analyser's mean that it was opened, but has an unusable format
    // (1) or nothing to measure (3).
    const Case cases[] = {
        {"silent.flac", analyser, 3},
        {"short.flac", analyser, 3},
        {"channels0.wav", analyser, 1},
        {"channels99.wav", analyser, 1},
        {"rate0.caf", analyser, 1},
        // FFmpeg's WAV reader refuses a rate of 0 itself.
        {"rate0.wav", reader, AudioFileReader::CannotOpen},
        {"random.flac", reader, AudioFileReader::NoAudioStream},
        {"text.wav", reader, AudioFileReader::CannotOpen},
        {"empty.flac", reader, AudioFileReader::NoAudioStream},
        // Neither may lead the decoder to base.wav beside them.
        {"playlist.mp3", reader, AudioFileReader::CannotOpen},
        {"concat.mp3", reader, AudioFileReader::CannotOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = AudioAnalyzer::analyzeSync(fixtureUrl(c.name));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().domain, c.domain);
        EXPECT_EQ(r.error().code, c.code);
        // Wording is checked for the analyser's own errors, where the code alone picks one of two
        // messages. For the reader, domain and code are enough.
        if (c.domain == analyser) {
            EXPECT_EQ(r.error().message, c.code == 1 ? QStringLiteral("无法创建解码缓冲")
                                                     : QStringLiteral("文件里没有可测的声音"));
        }
    }
    // The suffix turns the path of a real fixture into one that does not exist, in a directory
    // that does.
    const auto missing = AudioAnalyzer::analyzeSync(QUrl::fromLocalFile(
        AudioFixtures::path(QStringLiteral("base.wav")) + QStringLiteral(".gone.flac")));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().domain, reader);
    // A URL that is not a local file must end in a reader error as well, instead of being handed
    // on as a path or stream.
    const auto remote =
        AudioAnalyzer::analyzeSync(QUrl(QStringLiteral("http://127.0.0.1:9/a.mp3")));
    ASSERT_FALSE(remote.ok());
    EXPECT_EQ(remote.error().domain, reader);
}

// Blocks of planar samples, generated, through the same pass the decoder feeds.
struct Synth {
    double rate;
    int channels;
    // Must stay declared before the accumulator: members are built in order of declaration, and
    // the accumulator's constructor is given this one.
    FftwFramePower spectrum;
    AnalysisAccumulator accumulator;

    Synth(double r, int c) : rate(r), channels(c), accumulator(r, c, spectrum) {}

    // `frames` frames whose channel c sample at frame f is sample(f, c).
    template <class F> void add(qint64 frames, F sample) {
        // One buffer of 65536 frames is reused, and block.frames says how much of it is valid.
        // 5000000 frames make 76 full blocks and one of 19264, behind which old samples remain.
        AudioBlock block;
        block.channels.assign(size_t(channels), std::vector<float>(65536));
        for (qint64 done = 0; done < frames;) {
            block.frames = int(std::min<qint64>(65536, frames - done));
            for (int f = 0; f < block.frames; ++f)
                for (int c = 0; c < channels; ++c)
                    block.channels[size_t(c)][size_t(f)] = sample(done + f, c);
            // done + f is the frame's place in this call, not in the block, so a tone runs on
            // without a jump from one block to the next. A second add() would start again at 0.
            accumulator.add(block);
            done += block.frames;
        }
    }
    Result<AudioCheckResult> grade() {
        // finish() comes after the last add() and before the measurements are read. The failing
        // cases below call grade() twice, so finishing again must not change the outcome.
        accumulator.finish();
        return AudioAnalyzer::evaluate(accumulator.measurements(), rate, QStringLiteral("s.wav"));
    }
};

float tone(qint64 f, double rate, double hz, float level) {
    // The phase is worked out afresh from f in double, so no rounding error builds up over
    // millions of frames.
    return level * float(std::sin(2 * M_PI * hz * double(f) / rate));
}

TEST_F(AnalyzerTest, EdgesOfWhatCanBeMeasured) {
    {
        SCOPED_TRACE("8191 frames, however loud, make no spectrum frame");
        Synth s(44100, 1);
        s.add(8191, [](qint64 f, int) { return tone(f, 44100, 1000, 0.9f); });
        ASSERT_FALSE(s.grade().ok());
        EXPECT_EQ(s.grade().error().code, AudioAnalyzer::NothingMeasurable);
    }
    {
        SCOPED_TRACE("a peak of 0.0001 is not above it");
        Synth s(44100, 2);
        // 44100 frames are plenty for a spectrum, so the peak alone can be the reason for the
        // refusal. A peak must be greater than 0.0001, not equal to it.
        s.add(44100, [](qint64 f, int) { return f % 100 == 0 ? 0.0001f : 0.0f; });
        ASSERT_FALSE(s.grade().ok());
        EXPECT_EQ(s.grade().error().code, AudioAnalyzer::NothingMeasurable);
    }
    {
        SCOPED_TRACE("exactly 8192 frames are enough");
        Synth s(44100, 1);
        s.add(8192, [](qint64 f, int) { return tone(f, 44100, 1000, 0.5f); });
        EXPECT_TRUE(s.grade().ok());
    }
    {
        SCOPED_TRACE("one full-scale sample among ten million");
        Synth s(44100, 2);
        // Two channels of 5000000 frames are ten million samples, so the single one at full scale
        // gives a ratio of 1e-7. Its place in the second channel and the second block shows that
        // neither is skipped.
        s.add(5000000, [](qint64 f, int c) {
            return f == 123456 && c == 1 ? 1.0f : tone(f, 44100, 440, 0.25f);
        });
        const auto r = s.grade();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().peakDb, 0);
        EXPECT_DOUBLE_EQ(r.value().clippedRatio, 1e-7);
        // However small the ratio, a clipped sample costs the tenth point.
        EXPECT_EQ(r.value().clipScore, 9);
    }
    {
        SCOPED_TRACE("0.999 counts as clipped, the float just below does not");
        Synth s(44100, 1);
        // If the value just below 0.999 counted too, the ratio would be 2 / 44100 instead of 1 /
        // 44100.
        s.add(44100, [](qint64 f, int) {
            if (f == 100) return 0.999f;
            if (f == 200) return -std::nextafter(0.999f, 0.0f);
            return tone(f, 44100, 440, 0.5f);
        });
        const auto r = s.grade();
        ASSERT_TRUE(r.ok());
        EXPECT_DOUBLE_EQ(r.value().clippedRatio, 1.0 / 44100);
    }
    {
        SCOPED_TRACE("NaN and infinity in a float file are silence");
        Synth s(44100, 1);
        // Both bad values must be dropped before they reach the peak, the clip count or the
        // spectrum: one NaN in a sum would make the final score NaN. The peak stays that of the
        // tone, about -6.02 dB.
        s.add(44100, [](qint64 f, int) {
            if (f == 10) return std::numeric_limits<float>::quiet_NaN();
            if (f == 20) return -std::numeric_limits<float>::infinity();
            return tone(f, 44100, 440, 0.5f);
        });
        const auto r = s.grade();
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(std::isfinite(r.value().finalScore));
        EXPECT_EQ(r.value().clippedRatio, 0);
        EXPECT_NEAR(r.value().peakDb, 20 * std::log10(0.5), 0.01);
    }
    {
        SCOPED_TRACE("the last block counts only when longer than a second");
        // 3 s of quiet, then 1 s + 1 frame of loud: two blocks, the loud one the loudest.
        Synth s(4000, 1);
        // At 4000 Hz a 3-second block is 12000 frames. That leaves 4001, one more than a second,
        // so the loud rest is kept as a block.
        s.add(16001, [](qint64 f, int) { return f < 12000 ? 0.01f : 0.5f; });
        const auto r = s.grade();
        ASSERT_TRUE(r.ok());
        // The top fifth of two blocks is one: the loud block, whose RMS is its peak.
        EXPECT_NEAR(r.value().dynamicDb, 0, 1e-6);
        Synth exact(4000, 1);
        // One frame fewer leaves exactly 4000, which is not longer than a second, so the loud part
        // forms no block. Its samples still set the peak of 0.5, and the range becomes about 33.98
        // dB.
        exact.add(16000, [](qint64 f, int) { return f < 12000 ? 0.01f : 0.5f; });
        const auto one = exact.grade();
        ASSERT_TRUE(one.ok());
        // Only the quiet block: 20 log10(0.5 / 0.01).
        EXPECT_NEAR(one.value().dynamicDb, 20 * std::log10(50.0), 1e-4);
    }
}

// A spectrum drawn by hand: at 8192 Hz every bin is 1 Hz wide.
AudioMeasurements drawn(const std::function<double(int)>& levelDb) {
    AudioMeasurements m;
    // With a single frame the sum is also the mean, so the levels drawn are the levels evaluated.
    m.spectrumFrames = 1;
    for (int k = 0; k < FramePower::bins; ++k) {
        const double level = levelDb(k);
        // 1e-12 is -120 dB as power, and the expected levels hold only if the evaluation adds it
        // back. At -70 dB, a power of 1e-7, it makes 0.00004 dB, more than the 1e-6 allowed for
        // the floor below. Levels of -120 dB or less become 0, as the difference would not be
        // positive.
        m.spectrumSum[size_t(k)] = level <= -120 ? 0 : std::pow(10, level / 10) - 1e-12;
    }
    // A peak above 0.0001 gets the drawing past the check for silence, and one far below full
    // scale keeps the clip score out of play.
    m.peak = 0.5f;
    m.samples = 8192;
    return m;
}

TEST_F(AnalyzerTest, CutOffShapeFloorAndHolesOfADrawnSpectrum) {
    // Flat at 60 dB to 2047 Hz, -70 dB above, with a 10-bin notch at 0 dB from 1000 Hz.
    const AudioMeasurements cliff = drawn([](int k) {
        if (k >= 1000 && k < 1010) return 0.0;
        return k < 2048 ? 60.0 : -70.0;
    });
    const auto r = AudioAnalyzer::evaluate(cliff, 8192, QStringLiteral("drawn.flac"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().bandwidthHz, 2047);
    // Edges at 2046 Hz (10 dB over the cut-off's level) and 2048 Hz (20 dB under).
    ASSERT_TRUE(r.value().transitionWidthHz);
    EXPECT_EQ(*r.value().transitionWidthHz, 2);
    ASSERT_TRUE(r.value().floorAboveDb);
    // The floor is relative to the level under the cut-off: -70 less 60 gives -130.
    EXPECT_NEAR(*r.value().floorAboveDb, -130, 1e-6);
    EXPECT_EQ(r.value().shapeScore, 1);
    // Each notch bin lies under the mean of its neighbourhood (±62 bins up to 1007, ±63 from
    // 1008, each holding the whole notch), less the 3 dB allowed; over the 1968 bins from 80 Hz
    // to the cut-off, times 12.
    const double depths = 8 * (115 * 60 / 125.0 - 3) + 2 * (117 * 60 / 127.0 - 3);
    // The depths add up to about 522.15 dB; over 1968 bins and times 12 that takes off 3.18,
    // leaving about 96.82 %, which scores 9.
    EXPECT_NEAR(r.value().completenessPct, 100 - depths / 1968 * 12, 1e-9);
    EXPECT_EQ(r.value().completenessScore, 9);

    // Writes out what the log still holds, since the file is read straight afterwards.
    Log::flush();
    const QString log =
        QString::fromUtf8(readFile(home.dataHome() + QStringLiteral("/Murvale/app.log")));
    // The line is rounded for reading: the cut-off of 2047 Hz appears as 2.0k and the width of 2
    // Hz as 0.00k.
    EXPECT_TRUE(log.contains(QStringLiteral(
        "形态剖面：《drawn.flac》fc=2.0k 电平-52.0 | -2k:0.0 -1k:0.0 -0.5k:0.0 0:-52.0 "
        "+0.5k:-130.0 +1k:-130.0 +2k:-130.0 | W=0.00k")))
        << log.toStdString();

    {
        SCOPED_TRACE("content up to the top: no shape measured, no line written");
        // The slope loses 40.96 dB by 4096 Hz, less than the 55 dB that would end the content, so
        // the bandwidth is the full half of the rate.
        const auto full = AudioAnalyzer::evaluate(drawn([](int k) { return 60.0 - k / 100.0; }),
                                                  8192, QStringLiteral("full.flac"));
        ASSERT_TRUE(full.ok());
        EXPECT_EQ(full.value().bandwidthHz, 4096);
        EXPECT_FALSE(full.value().transitionWidthHz);
        EXPECT_FALSE(full.value().floorAboveDb);
        EXPECT_EQ(full.value().shapeScore, 10);
        Log::flush();
        EXPECT_FALSE(
            QString::fromUtf8(readFile(home.dataHome() + QStringLiteral("/Murvale/app.log")))
                .contains(QStringLiteral("《full.flac》")));
    }
    {
        SCOPED_TRACE("only the DC bin is loud: nothing reaches 55 dB under the top");
        const auto dc = AudioAnalyzer::evaluate(drawn([](int k) { return k == 0 ? 60.0 : -200.0; }),
                                                44100, QStringLiteral("dc.wav"));
        ASSERT_TRUE(dc.ok());
        // With no bin to mark the end of the content, the bandwidth is given as 1000 Hz, not 0.
        EXPECT_EQ(dc.value().bandwidthHz, 1000);
        EXPECT_EQ(dc.value().bandwidthScore, 1);
    }
    {
        SCOPED_TRACE("a cut-off near the top leaves no room for a floor");
        // The cut at 3900 Hz leaves less than 200 Hz up to 4096: enough to measure the width, too
        // little for a floor.
        const auto high =
            AudioAnalyzer::evaluate(drawn([](int k) { return k < 3900 ? 60.0 : -70.0; }), 8192,
                                    QStringLiteral("high.flac"));
        ASSERT_TRUE(high.ok());
        EXPECT_TRUE(high.value().transitionWidthHz);
        EXPECT_FALSE(high.value().floorAboveDb);
    }
}

TEST(AnalyzerScores, EachTableTakesTheFirstThresholdReached) {
    struct Case {
        double value;
        int score;
    };
    // Values come in pairs around a limit: 20000 reaches its step and scores 7, 19999 falls to 6.
    // Below the last limit the score stays at 1, even for 0.
    for (const Case& c : {Case{40000, 10}, Case{39999.9, 9}, Case{22050, 7}, Case{20000, 7},
                          Case{19999, 6}, Case{10000, 2}, Case{9999, 1}, Case{0, 1}})
        EXPECT_EQ(AudioAnalyzer::bwScore(c.value), c.score) << c.value;
    // The limits are inclusive here too, and a negative range is accepted and scores 1.
    for (const Case& c : {Case{18, 10}, Case{17.99, 9}, Case{11, 6}, Case{10.5, 5}, Case{6, 2},
                          Case{5.99, 1}, Case{-3, 1}})
        EXPECT_EQ(AudioAnalyzer::drScore(c.value), c.score) << c.value;
    for (const Case& c :
         {Case{192000, 10}, Case{176400, 10}, Case{96000, 9}, Case{88200, 8}, Case{64000, 7},
          Case{48000, 6}, Case{44100, 5}, Case{32000, 3}, Case{22050, 2}})
        EXPECT_EQ(AudioAnalyzer::sampleRateScore(c.value), c.score) << c.value;
    // The cases fit rounding to a whole percent and then taking the tens: 99.5 becomes 100 and
    // scores 10, while 95.0 stays at 9 and 4.9 becomes 5 and scores 0.
    for (const Case& c : {Case{94.6, 9}, Case{95.0, 9}, Case{99.5, 10}, Case{94.4, 9},
                          Case{100, 10}, Case{4.9, 0}, Case{0, 0}})
        EXPECT_EQ(AudioAnalyzer::completenessScore(c.value), c.score) << c.value;

    // A missing width or floor means that no cut was measured, so neither lowers the score.
    EXPECT_EQ(AudioAnalyzer::shapeScoreFn(std::nullopt, -100), 10);
    EXPECT_EQ(AudioAnalyzer::shapeScoreFn(4000, std::nullopt), 10);
    EXPECT_EQ(AudioAnalyzer::shapeScoreFn(4000, -70), 10);
    // At one width, a deeper floor costs points: -70 gives 8, just below it 6, and -85 gives 4. A
    // narrow edge is marked down even over a shallow floor, as 349 Hz with -60 shows.
    EXPECT_EQ(AudioAnalyzer::shapeScoreFn(1400, -70), 8);
    EXPECT_EQ(AudioAnalyzer::shapeScoreFn(1400, -70.01), 6);
    EXPECT_EQ(AudioAnalyzer::shapeScoreFn(1400, -85), 4);
    EXPECT_EQ(AudioAnalyzer::shapeScoreFn(349, -85), 1);
    EXPECT_EQ(AudioAnalyzer::shapeScoreFn(349, -60), 3);

    // The ratio must exceed 0.001 to score 5; 0.001 itself scores 7. With nothing clipped, a peak
    // above -0.05 dB still costs a point.
    EXPECT_EQ(AudioAnalyzer::clipScore(0.0011, -1), 5);
    EXPECT_EQ(AudioAnalyzer::clipScore(0.001, -1), 7);
    EXPECT_EQ(AudioAnalyzer::clipScore(0.0001, -1), 9);
    EXPECT_EQ(AudioAnalyzer::clipScore(1e-9, -1), 9);
    EXPECT_EQ(AudioAnalyzer::clipScore(0, -0.049), 9);
    EXPECT_EQ(AudioAnalyzer::clipScore(0, -0.05), 10);

    AudioCheckResult r;
    r.bandwidthScore = 7;
    r.completenessScore = 10;
    r.dynamicScore = 8;
    r.shapeScore = 10;
    r.sampleRateScore = 5;
    r.clipScore = 10;
    // The six scores add up to 50, a plain mean of 8.33, so 8.35 also checks that they are
    // weighted.
    EXPECT_DOUBLE_EQ(AudioAnalyzer::finalScore(r), 8.35);
}

TEST_F(AnalyzerTest, TenMinutesTakeNoMoreMemoryThanOneBeyondTheirBlocks) {
    const QUrl minute = fixtureUrl("minute8k.flac");
    const QUrl tenMinutes = fixtureUrl("tenMinutes8k.flac");
    // The first run makes the transform's plan and other one-time state.
    ASSERT_TRUE(AudioAnalyzer::analyzeSync(minute).ok());

    auto peakOf = [](const QUrl& url) {
        AllocationCounter::resetPeak();
        // Read right after the reset, while peak and live bytes agree, so the difference is what
        // the analysis held at its height and not what the program held already.
        const std::size_t before = AllocationCounter::liveBytes();
        const auto r = AudioAnalyzer::analyzeSync(url);
        EXPECT_TRUE(r.ok());
        return AllocationCounter::peakBytes() - before;
    };
    const std::size_t one = peakOf(minute);
    const std::size_t ten = peakOf(tenMinutes);
    // 200 blocks of 3 s instead of 20: a few kilobytes of RMS values more, nothing else.
    EXPECT_LE(ten, one + 16 * 1024) << "one minute " << one << " bytes, ten " << ten;
}

TEST_F(AnalyzerTest, AnalysesRunSideBySideAndReportOnTheMainThreadOnce) {
    auto clock = VirtualClock::install();
    const char* names[] = {"source.flac", "t320.mp3", "r96000.flac", "text.wav"};
    // The callbacks write into these by reference, so they are sized before the first analysis
    // starts and must outlive settle(). Plain ints need no lock, because the callbacks are
    // expected on the main thread.
    std::vector<int> calls(4, 0);
    std::vector<std::optional<Result<AudioCheckResult>>> outcomes(4);
    for (int i = 0; i < 4; ++i) {
        const QUrl url = fixtureUrl(names[i]);
        AudioAnalyzer::analyze(url, [&, i](const Result<AudioCheckResult>& outcome) {
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            ++calls[size_t(i)];
            // The callback receives a reference, so the outcome is copied for the checks after
            // settle().
            outcomes[size_t(i)] = outcome;
        });
    }
    clock->settle();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        // Exactly 1 catches a callback that never came as well as one that came twice.
        EXPECT_EQ(calls[size_t(i)], 1);
        ASSERT_TRUE(outcomes[size_t(i)]);
        // The same file analysed alone is the yardstick: sharing the run with others may change
        // nothing in the result. text.wav takes the error branch, so failures are compared too.
        const auto alone = AudioAnalyzer::analyzeSync(fixtureUrl(names[i]));
        ASSERT_EQ(outcomes[size_t(i)]->ok(), alone.ok());
        if (alone.ok()) {
            EXPECT_EQ(outcomes[size_t(i)]->value(), alone.value());
        } else {
            EXPECT_EQ(outcomes[size_t(i)]->error(), alone.error());
        }
    }
    VirtualClock::uninstall();
}

} // namespace
