#pragma once

#include <QColor>
#include <QImage>

// The colour of a jewel case's spine, taken from the most weighted saturated hue of a cover.
namespace SpineColor {

// Dark grey, for covers without enough colour.
QColor fallback();

// The mean colour of the cover's strongest hue bin over a 24 x 24 reduction, pulled into
// lightness 0.3-0.46 and saturation 0.25-0.85.
QColor of(const QImage& thumbnail);

} // namespace SpineColor
