/*
 * Reduces a cover image to a primary and a secondary colour, and turns hue, saturation and
 * lightness into text colours and hex strings. extract shrinks the image, sorts its colourful
 * pixels into hue bins weighted by saturation, and converts the mean RGB of the winning bins to
 * HSL. The palette travels through JSON unchanged, while textColor limits saturation and lightness
 * only when a colour is made. Hues are in degrees; the other components run from 0 to 1.
 */
#include "covers/CoverColor.h"

#include <QJsonValue>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>

QJsonObject RawPalette::toJson() const {
    return QJsonObject{
        {"pH", pH}, {"pS", pS}, {"pL", pL},           {"sH", sH},
        {"sS", sS}, {"sL", sL}, {"neutral", neutral}, {"chromaticRatio", chromaticRatio},
    };
}

// All or nothing: one missing or mistyped field rejects the whole record. Ranges are not checked.
std::optional<RawPalette> RawPalette::fromJson(const QJsonObject& object) {
    RawPalette palette;
    const std::pair<const char*, double*> numbers[] = {
        {"pH", &palette.pH},
        {"pS", &palette.pS},
        {"pL", &palette.pL},
        {"sH", &palette.sH},
        {"sS", &palette.sS},
        {"sL", &palette.sL},
        {"chromaticRatio", &palette.chromaticRatio},
    };
    for (const auto& [name, field] : numbers) {
        const QJsonValue value = object.value(QLatin1String(name));
        if (!value.isDouble()) return std::nullopt;
        *field = value.toDouble();
    }
    const QJsonValue neutral = object.value(QStringLiteral("neutral"));
    if (!neutral.isBool()) return std::nullopt;
    palette.neutral = neutral.toBool();
    return palette;
}

namespace CoverColor {

// Bins are 15 degrees wide, so hue 37 falls in bin 2; the clamp keeps a hue of 360 from indexing
// past the end.
int hueBin(double hue) {
    return std::clamp(int(hue / 15), 0, binCount - 1);
}

namespace {

double binCentre(int bin) {
    return 15.0 * bin + 7.5;
}

// Takes the shorter way round: 352.5 and 7.5 are 15 apart, not 345. Both angles must lie within 0
// to 360.
double circleDistance(double a, double b) {
    const double d = std::fabs(a - b);
    return std::min(d, 360 - d);
}

} // namespace

std::optional<RawPalette> extract(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    // 24 x 24 premultiplied RGBA over zeros: transparent parts read as black and are skipped.
    QImage sample(sampleSide, sampleSide, QImage::Format_RGBA8888_Premultiplied);
    if (sample.isNull()) return std::nullopt;
    sample.fill(0);
    {
        // The scope ends the painter before the pixels are read below.
        QPainter painter(&sample);
        if (!painter.isActive()) return std::nullopt;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Stretches the image to the square, whatever its proportions.
        painter.drawImage(QRect(0, 0, sampleSide, sampleSide), image);
    }

    std::array<double, binCount> weight{}, sumR{}, sumG{}, sumB{};
    int colourful = 0;
    for (int y = 0; y < sampleSide; ++y) {
        const uchar* row = sample.constScanLine(y);
        for (int x = 0; x < sampleSide; ++x) {
            const double r = row[x * 4] / 255.0;
            const double g = row[x * 4 + 1] / 255.0;
            const double b = row[x * 4 + 2] / 255.0;
            const double max = std::max({r, g, b});
            // Skips pixels whose brightest channel is at least 252 or at most 12 of 255; it also
            // keeps the division by max away from zero.
            if (max == 0 || max > 0.985 || max < 0.05) continue;
            const double min = std::min({r, g, b});
            const double delta = max - min;
            const double saturation = delta / max;
            // Past this test delta is above zero, so the hue divisions are defined and a bin that
            // is hit gets a positive weight.
            if (saturation < 0.25) continue;
            ++colourful;
            double hue;
            if (max == r)
                hue = (g - b) / delta;
            else if (max == g)
                hue = (b - r) / delta + 2;
            else
                hue = (r - g) / delta + 4;
            hue *= 60;
            // Reds leaning to blue come out negative: (0.8, 0.2, 0.5) gives -30, which wraps to
            // 330.
            if (hue < 0) hue += 360;
            const int bin = hueBin(hue);
            weight[bin] += saturation;
            sumR[bin] += r * saturation;
            sumG[bin] += g * saturation;
            sumB[bin] += b * saturation;
        }
    }

    RawPalette palette;
    palette.chromaticRatio = colourful / double(sampleSide * sampleSide);
    // Too few colourful pixels: the hue fields keep RawPalette's defaults, so callers need to look
    // at `neutral` first.
    if (palette.chromaticRatio < neutralBelowRatio) {
        palette.neutral = true;
        return palette;
    }

    // Divides by the bin's weight, so an empty bin must not be passed.
    auto meanHSL = [&](int bin) {
        return rgbToHSL(sumR[bin] / weight[bin], sumG[bin] / weight[bin], sumB[bin] / weight[bin]);
    };
    int primary = 0;
    // The strict comparison gives a tie to the lower bin.
    for (int bin = 1; bin < binCount; ++bin)
        if (weight[bin] > weight[primary]) primary = bin;
    const HSL p = meanHSL(primary);
    palette.pH = p.h;
    palette.pS = p.s;
    palette.pL = p.l;

    int candidate = -1;
    for (int bin = 0; bin < binCount; ++bin) {
        if (bin == primary || weight[bin] <= 0) continue;
        // Keeps a neighbouring shade of the primary from being taken as the second colour.
        if (circleDistance(binCentre(bin), binCentre(primary)) < secondaryMinDistance) continue;
        if (candidate < 0 || weight[bin] > weight[candidate]) candidate = bin;
    }
    // Without a distant enough or strong enough second hue, the secondary is the primary with its
    // saturation removed.
    if (candidate < 0 || weight[candidate] < secondaryMinShare * weight[primary]) {
        palette.sH = palette.pH;
        palette.sS = 0;
        palette.sL = palette.pL;
    } else {
        const HSL s = meanHSL(candidate);
        palette.sH = s.h;
        palette.sS = s.s;
        palette.sL = s.l;
    }
    palette.neutral = false;
    return palette;
}

HSL rgbToHSL(double r, double g, double b) {
    const double max = std::max({r, g, b});
    const double min = std::min({r, g, b});
    const double l = (max + min) / 2;
    // Greys have no hue, and returning here also avoids dividing by zero for black and white.
    if (max == min) return {0, 0, l};
    const double d = max - min;
    const double s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
    double h;
    if (max == r)
        h = 60 * ((g - b) / d + (g < b ? 6 : 0));
    else if (max == g)
        h = 60 * ((b - r) / d + 2);
    else
        h = 60 * ((r - g) / d + 4);
    return {h, s, l};
}

// Example: (210, 0.5, 0.4) gives c = 0.4, hp = 3.5 and x = 0.2; sector 3 yields (0, 0.2, 0.4), and
// m = 0.2 lifts it to (0.2, 0.4, 0.6).
RGB hslToRGB(double h, double s, double l) {
    if (s == 0) return {l, l, l};
    const double c = (1 - std::fabs(2 * l - 1)) * s;
    const double hp = h / 60;
    const double x = c * (1 - std::fabs(std::fmod(hp, 2) - 1));
    // Kept in floating point: a hue too large for an integer (or not a number) must not overflow.
    const double sector = std::fmod(std::trunc(hp), 6.0);
    RGB rgb;
    if (sector == 0)
        rgb = {c, x, 0};
    else if (sector == 1)
        rgb = {x, c, 0};
    else if (sector == 2)
        rgb = {0, c, x};
    else if (sector == 3)
        rgb = {0, x, c};
    else if (sector == 4)
        rgb = {x, 0, c};
    else
        rgb = {c, 0, x};
    const double m = l - c / 2;
    return {rgb.r + m, rgb.g + m, rgb.b + m};
}

QColor textColor(double h, double s, double l, bool dark, bool secondary) {
    double low, high;
    // `dark` selects the lighter text range. Secondary text is shifted towards the middle in both
    // cases: lighter without `dark`, dimmer with it.
    if (!dark) {
        low = secondary ? 0.30 : 0.20;
        high = secondary ? 0.46 : 0.36;
    } else {
        low = secondary ? 0.55 : 0.62;
        high = secondary ? 0.72 : 0.80;
    }
    // Even a saturation of 0 is raised to 0.25, so the hue passed in still matters then.
    const double saturation = std::clamp(s, 0.25, 0.85);
    // Without `dark`, a primary lightness of 0.9 comes down to 0.36.
    const double lightness = std::min(std::max(l, low), high);
    const RGB rgb = hslToRGB(h, saturation, lightness);
    return QColor::fromRgbF(float(rgb.r), float(rgb.g), float(rgb.b), 1.0f);
}

QString hex(double h, double s, double l) {
    const RGB rgb = hslToRGB(h, s, l);
    // Out-of-range input must still give six digits.
    auto byte = [](double v) {
        // Truncates instead of rounding: 0.5 becomes 127, or 7F. Not-a-number fails both
        // comparisons and gives 0.
        const double scaled = std::trunc(v * 255);
        return scaled >= 255 ? 255 : scaled > 0 ? int(scaled) : 0;
    };
    return QString::asprintf("#%02X%02X%02X", byte(rgb.r), byte(rgb.g), byte(rgb.b));
}

} // namespace CoverColor
