#pragma once

#include "audiocheck/AudioCheckResult.h"

#include <QString>

#include <optional>

// The figures of the check window as text.
namespace AudioCheckTexts {

// "2.5MB", "1000KB", "500B".
QString sizeText(qint64 bytes);
// "59秒", "1分05秒"; nothing without a positive rate or a known length.
std::optional<QString> durationText(qint64 frames, double sampleRate);

QString bandwidthValue(const AudioCheckResult& result);
QString shapeValue(const AudioCheckResult& result);
QString completenessValue(const AudioCheckResult& result);
QString dynamicValue(const AudioCheckResult& result);
QString sampleRateValue(const AudioCheckResult& result);
QString clippingValue(const AudioCheckResult& result);
QString scoreText(int score);

// The verdict's box height for the height its text needs: whole 20-pixel lines, at least one,
// with a tenth of a pixel of slack for rounding.
double summaryHeight(double fittingHeight);

} // namespace AudioCheckTexts
