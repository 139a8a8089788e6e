#pragma once

#include "audiocheck/AudioCheckResult.h"

#include <QString>

// The words of the check window: one comment per score and the verdict. Pure functions; a
// score without a row of its own gets the table's last row.
namespace AudioCheckComments {

QString bandwidth(int score);
QString shape(int score);
QString completeness(int score);
QString dynamic(int score);
QString sampleRate(int score);
QString clipping(int score);

// The first of twelve rules that applies, else the overall standing with the weakest item.
QString summary(const AudioCheckResult& result);

// The file's extension says FLAC, WAV, AIFF or CAF, in any case.
bool inLosslessContainer(const QString& fileName);

} // namespace AudioCheckComments
