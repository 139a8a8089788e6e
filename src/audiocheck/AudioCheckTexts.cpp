/*
 * Formats the measurements for the result rows and the line under the file name, and rounds the
 * verdict's height to whole lines. The functions keep no state.
 */
#include "audiocheck/AudioCheckTexts.h"

#include <algorithm>
#include <cmath>

namespace AudioCheckTexts {

QString sizeText(qint64 bytes) {
    // Units are decimal, and the unit is chosen before rounding: 999999 bytes stay in KB and read
    // "1000KB".
    if (bytes >= 1000000) return QString::asprintf("%.1fMB", double(bytes) / 1e6);
    if (bytes >= 1000) return QString::asprintf("%.0fKB", double(bytes) / 1e3);
    return QString::number(bytes) + QStringLiteral("B");
}

std::optional<QString> durationText(qint64 frames, double sampleRate) {
    if (!(sampleRate > 0) || frames <= 0) return std::nullopt;
    // std::llround takes halves away from zero.
    const long long seconds = std::llround(double(frames) / sampleRate);
    // The split uses the rounded seconds, so 59.6 s becomes 60 and reads "1分00秒", never "60秒".
    if (seconds < 60) return QString::number(seconds) + QStringLiteral("秒");
    return QString::number(seconds / 60) + QStringLiteral("分") +
           QString::asprintf("%02lld", seconds % 60) + QStringLiteral("秒");
}

QString bandwidthValue(const AudioCheckResult& r) {
    return QStringLiteral("延伸到") + QString::asprintf("%.1f", r.bandwidthHz / 1000) +
           QStringLiteral("kHz");
}

QString shapeValue(const AudioCheckResult& r) {
    if (!r.transitionWidthHz) return QStringLiteral("延伸到顶");
    const double width = *r.transitionWidthHz;
    if (width >= 1000) return QString::asprintf("W=%.1fkHz", width / 1000);
    return QStringLiteral("W=") + QString::number(std::llround(width)) + QStringLiteral("Hz");
}

QString completenessValue(const AudioCheckResult& r) {
    return QString::asprintf("%.0f%%", r.completenessPct);
}

QString dynamicValue(const AudioCheckResult& r) {
    return QString::asprintf("%.1fdB", r.dynamicDb);
}

QString sampleRateValue(const AudioCheckResult& r) {
    if (r.sampleRate < 1000) return QString::number(qint64(r.sampleRate)) + QStringLiteral("Hz");
    const double k = r.sampleRate / 1000;
    // Whole kilohertz lose the decimal: 48000 reads "48kHz", 44100 "44.1kHz".
    if (k != std::floor(k)) return QString::asprintf("%.1fkHz", k);
    return QString::number(qint64(k)) + QStringLiteral("kHz");
}

QString clippingValue(const AudioCheckResult& r) {
    // Exactly 0 would print as "0.0"; a peak of -0.04 already prints as "-0.0", so both now read
    // alike.
    const QString peak =
        r.peakDb == 0 ? QStringLiteral("-0.0") : QString::asprintf("%.1f", r.peakDb);
    if (r.clippedRatio > 0)
        return QStringLiteral("峰值") + peak + QStringLiteral("dB・削波") +
               QString::asprintf("%.2f%%", r.clippedRatio * 100);
    return QStringLiteral("峰值") + peak + QStringLiteral("dB・无削波");
}

QString scoreText(int score) {
    return QString::number(score) + QStringLiteral("分");
}

double summaryHeight(double fittingHeight) {
    // 20.05 still fits one line and gives 20, while 41 needs three and gives 60.
    return std::max(std::ceil((fittingHeight - 0.1) / 20), 1.0) * 20;
}

} // namespace AudioCheckTexts
