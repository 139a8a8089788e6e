#pragma once

#include "audiocheck/AudioCheckResult.h"
#include "base/Result.h"

#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

struct AudioMeasurements;
class FramePower;

// Grades one audio file: decodes it once, measures bandwidth, the shape of the roll-off,
// spectral completeness, dynamics, sample rate and clipping, and scores each. Stateless.
class AudioAnalyzer {
public:
    AudioAnalyzer() = delete;

    static constexpr const char* errorDomain = "AudioCheck";
    enum Code { CannotMakeBuffer = 1, NothingMeasurable = 3 };

    // Lower case; callers lower-case a file's extension before asking.
    static const QSet<QString>& supportedExtensions();

    using Completion = std::function<void(const Result<AudioCheckResult>&)>;
    // Runs the analysis on a user-initiated global queue and calls `completion` once on the main
    // queue. Returns at once.
    static void analyze(const QUrl& url, Completion completion);

    // The analysis on the calling thread; `spectrum` stands in for the transform (tests).
    static Result<AudioCheckResult> analyzeSync(const QUrl& url);
    static Result<AudioCheckResult> analyzeSync(const QUrl& url, FramePower& spectrum);

    // From the gathered measurements to the grade; writes the roll-off's diagnostic line.
    static Result<AudioCheckResult> evaluate(const AudioMeasurements& measured, double sampleRate,
                                             const QString& fileName);

    // Levels in dB of the averaged spectrum, bins 0 to 4096.
    static std::vector<double> levels(const std::vector<double>& spectrumSum, qint64 frames);

    static int bwScore(double bandwidthHz);
    static int shapeScoreFn(std::optional<double> transitionWidthHz,
                            std::optional<double> floorAboveDb);
    static int completenessScore(double completenessPct);
    static int drScore(double dynamicDb);
    static int sampleRateScore(double sampleRate);
    static int clipScore(double clippedRatio, double peakDb);
    static double finalScore(const AudioCheckResult& scored);
};
