#pragma once

#include <QString>

#include <optional>

// The grade of one audio file: six measurements, their scores (at most 10) and the weighted
// final score.
struct AudioCheckResult {
    QString fileName;
    qint64 fileSizeBytes = 0;
    double durationSec = 0;
    double bandwidthHz = 0;
    int bandwidthScore = 0;
    // The width of the roll-off at the cut-off; none when the spectrum reaches the top.
    std::optional<double> transitionWidthHz;
    // The mean level just above the cut-off, in dB below the loudest bin.
    std::optional<double> floorAboveDb;
    int shapeScore = 0;
    double completenessPct = 0;
    int completenessScore = 0;
    double dynamicDb = 0;
    int dynamicScore = 0;
    double sampleRate = 0;
    int sampleRateScore = 0;
    double peakDb = 0;
    double clippedRatio = 0;
    int clipScore = 0;
    double finalScore = 0;

    bool operator==(const AudioCheckResult&) const = default;
};
