/*
 * Decodes a file block by block into an accumulator and turns the gathered spectrum, block levels
 * and sample counts into six scores and a weighted total. The asynchronous entry runs the
 * synchronous one on a background queue and hands the outcome to the main queue. The synchronous
 * path reads until a block comes back empty, finishes the accumulator and passes its measurements
 * to evaluate. There the cut-off frequency has to be found first, because the roll-off width, the
 * level above it and the completeness figure all start from its bin.
 */
#include "audiocheck/AudioAnalyzer.h"

#include "audiocheck/AnalysisAccumulator.h"
#include "audiocheck/FftwFramePower.h"
#include "base/Dispatch.h"
#include "core/Log.h"
#include "ffmpeg/AudioFileReader.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

constexpr int topBin = FramePower::bins - 1;

Error analysisError(AudioAnalyzer::Code code) {
    return Error{QString::fromLatin1(AudioAnalyzer::errorDomain), code,
                 code == AudioAnalyzer::CannotMakeBuffer ? QStringLiteral("无法创建解码缓冲")
                                                         : QStringLiteral("文件里没有可测的声音")};
}

// The first column whose threshold the value reaches gives the score.
int firstReached(double value, std::initializer_list<std::pair<double, int>> columns, int below) {
    // Columns must run from the highest threshold down, as the first match wins: 19000 Hz fails
    // 40000 to 20000 and stops at 18000, score 6. NaN fails each comparison and gets `below`.
    for (const auto& [threshold, score] : columns) {
        if (value >= threshold) return score;
    }
    return below;
}

qint64 integerPart(double value) {
    return qint64(value);
}

} // namespace

const QSet<QString>& AudioAnalyzer::supportedExtensions() {
    static const QSet<QString> extensions{QStringLiteral("flac"), QStringLiteral("m4a"),
                                          QStringLiteral("mp3"),  QStringLiteral("wav"),
                                          QStringLiteral("aif"),  QStringLiteral("aiff"),
                                          QStringLiteral("aac"),  QStringLiteral("caf")};
    return extensions;
}

void AudioAnalyzer::analyze(const QUrl& url, Completion completion) {
    // The URL is copied and the callback moved in, since the caller's own may be gone when the
    // queue runs. Without `mutable` the callback would be const here and the inner move would copy
    // it.
    GlobalQueue::async(QoS::UserInitiated, [url, completion = std::move(completion)]() mutable {
        Result<AudioCheckResult> outcome = analyzeSync(url);
        MainQueue::async([outcome = std::move(outcome), completion = std::move(completion)] {
            if (completion) completion(outcome);
        });
    });
}

Result<AudioCheckResult> AudioAnalyzer::analyzeSync(const QUrl& url) {
    FftwFramePower spectrum;
    return analyzeSync(url, spectrum);
}

Result<AudioCheckResult> AudioAnalyzer::analyzeSync(const QUrl& url, FramePower& spectrum) {
    // A URL that is not a local file reaches open as an empty path; any error open reports is
    // returned unchanged.
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    auto opened = AudioFileReader::open(path);
    if (!opened) return opened.error();
    AudioFileReader& reader = *opened.value();

    const double sr = reader.sampleRate();
    const int channels = reader.channelCount();
    // No float format exists for these; the steps below would also divide by zero.
    if (!(sr > 0) || channels <= 0 || channels > 64) return analysisError(CannotMakeBuffer);

    AnalysisAccumulator measured(sr, channels, spectrum);
    AudioBlock block;
    // A read error drops what was measured so far; zero frames is the normal end. finish has to
    // follow the last add and precede measurements().
    for (;;) {
        Result<int> read = reader.read(block, AudioFileReader::maxBlockFrames);
        if (!read) return read.error();
        if (read.value() == 0) break;
        measured.add(block);
    }
    measured.finish();

    Result<AudioCheckResult> evaluated =
        evaluate(measured.measurements(), sr, QFileInfo(path).fileName());
    if (!evaluated) return evaluated;
    AudioCheckResult result = evaluated.value();
    const QFileInfo info(path);
    // The file may have vanished since it was opened; its size is then 0 and the grade still
    // stands.
    result.fileSizeBytes = info.exists() ? info.size() : 0;
    result.durationSec = double(reader.framePosition()) / sr;
    return result;
}

std::vector<double> AudioAnalyzer::levels(const std::vector<double>& spectrumSum, qint64 frames) {
    // The sum divided by the frame count is the mean power. The 1e-12 keeps the logarithm finite,
    // so a bin without energy gives -120 dB. `frames` must not be 0; evaluate refuses that case
    // first.
    std::vector<double> dB(spectrumSum.size());
    for (size_t k = 0; k < spectrumSum.size(); ++k)
        dB[k] = 10 * std::log10(spectrumSum[k] / double(frames) + 1e-12);
    return dB;
}

Result<AudioCheckResult> AudioAnalyzer::evaluate(const AudioMeasurements& measured, double sr,
                                                 const QString& fileName) {
    // These tests guard the arithmetic below: `samples` and `spectrumFrames` are divisors and the
    // peak goes into a logarithm. The negated comparison also refuses a NaN peak. The limit 0.0001
    // is -80 dB.
    if (measured.samples == 0 || !(measured.peak > 0.0001f) || measured.spectrumFrames == 0)
        return analysisError(NothingMeasurable);

    AudioCheckResult result;
    result.fileName = fileName;
    result.sampleRate = sr;

    const std::vector<double> dB = levels(measured.spectrumSum, measured.spectrumFrames);
    const double maxDb = *std::max_element(dB.begin(), dB.end());
    // Mean of up to five neighbouring bins, taken in dB, so one lone bin 50 dB above its
    // neighbours lifts it by only 10 dB. At the ends fewer bins count: k = 0 averages bins 0 to 2.
    auto smoothed = [&dB](qint64 k) {
        const qint64 from = std::max<qint64>(k - 2, 0);
        const qint64 to = std::min<qint64>(k + 2, topBin);
        double sum = 0;
        for (qint64 i = from; i <= to; ++i)
            sum += dB[size_t(i)];
        return sum / double(to - from + 1);
    };
    auto binHz = [sr](qint64 k) { return double(k) * sr / 8192; };

    // Scanning from the top makes the first hit the highest bin within 55 dB of the loudest one.
    // At 44100 Hz bin 3715 gives about 19999 Hz. The 1000 Hz stays if no bin qualifies.
    result.bandwidthHz = 1000;
    for (qint64 k = topBin; k >= 1; --k) {
        if (smoothed(k) >= maxDb - 55) {
            result.bandwidthHz = binHz(k);
            break;
        }
    }
    const double bw = result.bandwidthHz;
    const qint64 c = integerPart(8192 * bw / sr);

    // Content reaching 98% of half the rate (21609 Hz at 44100) has no measurable roll-off: width
    // and floor stay unset, which shapeScoreFn scores as 10.
    if (bw < 0.98 * sr / 2) {
        const qint64 k0 = std::min<qint64>(std::max<qint64>(c, 1), topBin);
        const double l0 = smoothed(k0);
        // The roll-off runs from the nearest bin below the cut-off that is 10 dB louder to the
        // nearest above that is 20 dB quieter. Found at 19000 and 20200 Hz, they give a width of
        // 1200 Hz. A side without such a bin extends to 0 Hz or to half the rate.
        double lower = 0;
        if (c >= 2) {
            for (qint64 n = k0; n >= 2; --n) {
                if (smoothed(n) >= l0 + 10) {
                    lower = binHz(n);
                    break;
                }
            }
        }
        double upper = sr / 2;
        if (c <= topBin - 1) {
            for (qint64 n = k0; n <= topBin - 1; ++n) {
                if (smoothed(n) <= l0 - 20) {
                    upper = binHz(n);
                    break;
                }
            }
        }
        result.transitionWidthHz = std::max(upper - lower, 0.0);

        auto at = [&](double offset) {
            const qint64 b = offset == 0 ? c : integerPart((bw + offset) * 8192 / sr);
            return smoothed(std::clamp<qint64>(b, 0, topBin)) - maxDb;
        };
        Log::info(QStringLiteral("形态剖面：《") + fileName +
                  QString::asprintf("》fc=%.1fk 电平%.1f | -2k:%.1f -1k:%.1f -0.5k:%.1f 0:%.1f "
                                    "+0.5k:%.1f +1k:%.1f +2k:%.1f | W=%.2fk",
                                    bw / 1000, l0 - maxDb, at(-2000), at(-1000), at(-500), at(0),
                                    at(500), at(1000), at(2000), *result.transitionWidthHz / 1000));

        // The floor is averaged from 1 to 4 kHz above the cut-off, ending at 98% of half the rate.
        // At 44100 Hz a cut-off of 16000 covers bins 3157 to 3715; one of 21000 leaves no room, so
        // the floor stays unset.
        const double reach = std::min(0.98 * sr / 2, bw + 4000);
        if (bw + 1000 < reach) {
            const qint64 first = integerPart((bw + 1000) * 8192 / sr);
            qint64 last = integerPart(reach * 8192 / sr);
            bool exists;
            if (last >= topBin) {
                last = topBin;
                exists = first < topBin;
            } else {
                exists = first < last;
            }
            if (exists) {
                double sum = 0;
                for (qint64 k = first; k <= last; ++k)
                    sum += dB[size_t(k)];
                result.floorAboveDb = sum / double(last - first + 1) - maxDb;
            }
        }
    }

    // 655360 is 80 * 8192, so the check for holes starts at the bin of 80 Hz, which is 14 at 44100
    // Hz, and ends at the cut-off.
    const qint64 lo = std::max<qint64>(integerPart(655360 / sr), 1);
    const qint64 hi = std::min<qint64>(c, topBin);
    double holes = 0;
    if (lo < hi) {
        double holeSum = 0;
        for (qint64 k = lo; k <= hi; ++k) {
            // The neighbourhood widens with frequency: 2 bins each side below bin 48, 100 each
            // side at bin 1600.
            const qint64 h = k < 48 ? 2 : k / 16;
            const qint64 from = std::max<qint64>(k - h, 0);
            const qint64 to = std::min<qint64>(k + h, topBin);
            double sum = 0;
            for (qint64 i = from; i <= to; ++i)
                sum += dB[size_t(i)];
            // A bin counts as a hole only by what exceeds 3 dB below its neighbourhood's mean:
            // mean -40 and bin -50 add 7.
            const double depth = sum / double(to - from + 1) - dB[size_t(k)] - 3;
            if (depth > 0) holeSum += depth;
        }
        // Each dB of average depth costs 12 points, so 2.5 dB leaves 70%.
        holes = holeSum / double(hi - lo + 1) * 12;
    }
    result.completenessPct = std::min(std::max(100 - holes, 0.0), 100.0);

    std::vector<double> blocks = measured.blockRms;
    std::sort(blocks.begin(), blocks.end(), std::greater<>());
    const qint64 n = qint64(blocks.size());
    const double peak = double(measured.peak);
    if (n > 0) {
        // Only the loudest fifth of the blocks counts, at least one: 7 blocks use 2. A peak of 1.0
        // over an RMS of 0.25 gives about 12 dB. Without blocks, or with silent ones, the value
        // stays 0 and scores 1.
        const qint64 m = std::max<qint64>(qint64(std::ceil(0.2 * double(n))), 1);
        double squares = 0;
        for (qint64 i = 0; i < std::min(n, m); ++i)
            squares += blocks[size_t(i)] * blocks[size_t(i)];
        const double rms = std::sqrt(squares / double(m));
        if (rms > 0) result.dynamicDb = 20 * std::log10(peak) - 20 * std::log10(rms);
    }

    result.peakDb = 20 * std::log10(peak);
    result.clippedRatio = double(measured.clippedSamples) / double(measured.samples);

    result.bandwidthScore = bwScore(result.bandwidthHz);
    result.shapeScore = shapeScoreFn(result.transitionWidthHz, result.floorAboveDb);
    result.completenessScore = completenessScore(result.completenessPct);
    result.dynamicScore = drScore(result.dynamicDb);
    result.sampleRateScore = sampleRateScore(sr);
    result.clipScore = clipScore(result.clippedRatio, result.peakDb);
    // Has to come last, as it reads the six scores stored above.
    result.finalScore = finalScore(result);
    return result;
}

int AudioAnalyzer::bwScore(double hz) {
    return firstReached(hz,
                        {{40000, 10},
                         {32000, 9},
                         {24000, 8},
                         {20000, 7},
                         {18000, 6},
                         {16000, 5},
                         {14000, 4},
                         {12000, 3},
                         {10000, 2}},
                        1);
}

// The floor shifts the width's score by two: 900 Hz scores 4, and a floor of -90 dB lowers it to
// 2. Between -85 and -70 dB nothing changes, and the clamp keeps the result within 1 to 10.
int AudioAnalyzer::shapeScoreFn(std::optional<double> width, std::optional<double> floor) {
    if (!width) return 10;
    int score = firstReached(*width,
                             {{4000, 10},
                              {3000, 9},
                              {2400, 8},
                              {1800, 7},
                              {1400, 6},
                              {1100, 5},
                              {800, 4},
                              {550, 3},
                              {350, 2}},
                             1);
    if (floor) {
        if (*floor >= -70) {
            score += 2;
        } else if (*floor <= -85) {
            score -= 2;
        }
    }
    return std::clamp(score, 1, 10);
}

int AudioAnalyzer::completenessScore(double pct) {
    // std::round takes halves away from zero.
    return std::clamp(int(std::round(pct) / 10), 0, 10);
}

int AudioAnalyzer::drScore(double db) {
    return firstReached(
        db, {{18, 10}, {16, 9}, {14, 8}, {12, 7}, {11, 6}, {10, 5}, {9, 4}, {8, 3}, {6, 2}}, 1);
}

int AudioAnalyzer::sampleRateScore(double rate) {
    return firstReached(
        rate,
        {{176400, 10}, {96000, 9}, {88200, 8}, {64000, 7}, {48000, 6}, {44100, 5}, {32000, 3}}, 2);
}

// Returns only 5, 7, 9 or 10; AudioCheckComments::summary compares with these exact values.
// Without clipped samples, a peak above -0.05 dB, about 0.994 of full scale, still costs one
// point.
int AudioAnalyzer::clipScore(double ratio, double peakDb) {
    if (ratio > 0.001) return 5;
    if (ratio > 0.0001) return 7;
    if (ratio > 0) return 9;
    return peakDb > -0.05 ? 9 : 10;
}

// The weights add up to 1, so the result stays on the scale of the single scores.
double AudioAnalyzer::finalScore(const AudioCheckResult& r) {
    return 0.25 * r.bandwidthScore + 0.2 * r.completenessScore + 0.2 * r.dynamicScore +
           0.15 * r.shapeScore + 0.1 * r.sampleRateScore + 0.1 * r.clipScore;
}
