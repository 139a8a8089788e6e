#pragma once

#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QString>

#include <optional>

// A small palette of a cover: a primary and a secondary colour (HSL, hue in degrees), whether the
// cover has too little colour to use, and the share of colourful samples.
struct RawPalette {
    double pH = 0;
    double pS = 0;
    double pL = 0;
    double sH = 0;
    double sS = 0;
    double sL = 0;
    bool neutral = false;
    double chromaticRatio = 0;

    QJsonObject toJson() const;
    // Every member is required.
    static std::optional<RawPalette> fromJson(const QJsonObject& object);
    bool operator==(const RawPalette&) const = default;
};

// Stateless colour functions; any thread.
namespace CoverColor {

struct HSL {
    double h;
    double s;
    double l;
};
struct RGB {
    double r;
    double g;
    double b;
};

// Nothing when the image cannot be drawn.
std::optional<RawPalette> extract(const QImage& image);
HSL rgbToHSL(double r, double g, double b);
RGB hslToRGB(double h, double s, double l);
// A legible text colour in the palette's hue for the given appearance and text role.
QColor textColor(double h, double s, double l, bool dark, bool secondary);
// "#RRGGBB", components truncated.
QString hex(double h, double s, double l);

// The 15-degree hue bin of a hue in [0, 360), at most 23.
int hueBin(double hue);

constexpr int sampleSide = 24;
constexpr int binCount = 24;
constexpr double neutralBelowRatio = 0.02;
constexpr double secondaryMinDistance = 30;
constexpr double secondaryMinShare = 0.12;

} // namespace CoverColor
