#pragma once

#include "ui/DesignColors.h"

// The check window's colours.
namespace AudioCheckColors {

// Behind the whole window.
const DynamicColor& acWindowBg();
// Inside the dashed drop card.
const DynamicColor& acCardFill();
// Behind the cover plate once a file is in.
const DynamicColor& acPlateBg();
// The lines between result rows.
const DynamicColor& acSepColor();
// Hints, row titles and the card's stroke; one value for both appearances.
QColor faint();
// Text and icons.
const DynamicColor& ink();

// `color` moved `fraction` of the way towards black.
QColor towardBlack(const QColor& color, double fraction);

} // namespace AudioCheckColors
