/*
 * Lets the pixels of a shrunken cover vote for a hue, each with its saturation as weight, and
 * averages the winning bin. That mean goes from RGB to hue, saturation and lightness, is clamped
 * there, and is converted back.
 */
#include "wall/SpineColor.h"

#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>

namespace SpineColor {

QColor fallback() {
    return QColor::fromRgbF(0.2f, 0.2f, 0.2f, 1.0f);
}

QColor of(const QImage& thumbnail) {
    constexpr int side = 24;
    QImage small(side, side, QImage::Format_RGBA8888_Premultiplied);
    if (small.isNull() || thumbnail.isNull()) return fallback();
    // Transparent parts of a cover stay at zero here and are dropped below as too dark.
    small.fill(Qt::transparent);
    {
        QPainter painter(&small);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(0, 0, side, side), thumbnail);
    }

    std::array<double, 24> weight{}, red{}, green{}, blue{};
    int used = 0;
    for (int y = 0; y < side; ++y) {
        const uchar* row = small.constScanLine(y);
        for (int x = 0; x < side; ++x) {
            const double r = row[x * 4] / 255.0, g = row[x * 4 + 1] / 255.0,
                         b = row[x * 4 + 2] / 255.0;
            const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
            // Testing for zero first also protects the division by mx.
            if (mx == 0 || mx > 0.985 || mx < 0.05) continue;
            const double d = mx - mn;
            const double s = d / mx;
            // Greys drop out here, so d is above zero in the hue formulas. The colour 0.8, 0.4,
            // 0.2 has s = 0.75 and hue 20, which falls in bin 1.
            if (s < 0.25) continue;
            ++used;
            double hue;
            if (mx == r)
                hue = 60 * (g - b) / d;
            else if (mx == g)
                hue = 60 * ((b - r) / d + 2);
            else
                hue = 60 * ((r - g) / d + 4);
            // Reds that lean to blue come out negative: -20 becomes 340 and lands in bin 22.
            if (hue < 0) hue += 360;
            const int bin = std::min(23, int(hue / 15));
            weight[bin] += s;
            red[bin] += r * s;
            green[bin] += g * s;
            blue[bin] += b * s;
        }
    }
    // Of the 576 pixels at least 12 must have counted, or the cover is too colourless to judge.
    if (double(used) / (side * side) < 0.02) return fallback();

    int best = 0;
    for (int bin = 1; bin < 24; ++bin) {
        // On a tie the lower hue wins.
        if (weight[bin] > weight[best]) best = bin;
    }
    if (!(weight[best] > 0)) return fallback();

    const double R = red[best] / weight[best], G = green[best] / weight[best],
                 B = blue[best] / weight[best];
    const double MX = std::max({R, G, B}), MN = std::min({R, G, B});
    double L = (MX + MN) / 2, S = 0, H = 0;
    if (MX != MN) {
        const double D = MX - MN;
        S = L > 0.5 ? D / (2 - MX - MN) : D / (MX + MN);
        // H counts sixths of the colour circle, from 0 to 6, not degrees.
        if (MX == R)
            H = (G - B) / D + (G < B ? 6 : 0);
        else if (MX == G)
            H = (B - R) / D + 2;
        else
            H = (R - G) / D + 4;
    }
    L = std::clamp(L, 0.3, 0.46);
    S = std::clamp(S, 0.25, 0.85);

    // C is the spread between the strongest and weakest channel, X the middle one, and m lifts all
    // three to the lightness. H 0.5, S 0.5 and L 0.4 give C 0.4, X 0.2 and m 0.2, so the result is
    // 0.6, 0.4, 0.2.
    const double C = (1 - std::abs(2 * L - 1)) * S;
    const double X = C * (1 - std::abs(std::fmod(H, 2.0) - 1));
    const double m = L - C / 2;
    double r = 0, g = 0, b = 0;
    switch (int(H) % 6) {
    case 0:
        r = C, g = X;
        break;
    case 1:
        r = X, g = C;
        break;
    case 2:
        g = C, b = X;
        break;
    case 3:
        g = X, b = C;
        break;
    case 4:
        r = X, b = C;
        break;
    default:
        r = C, b = X;
        break;
    }
    return QColor::fromRgbF(float(r + m), float(g + m), float(b + m), 1.0f);
}

} // namespace SpineColor
