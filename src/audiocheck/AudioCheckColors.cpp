/*
 * Supplies the check window's colours, mostly as pairs built on first use and returned by
 * reference for the caller to resolve against a widget.
 */
#include "audiocheck/AudioCheckColors.h"

namespace AudioCheckColors {

const DynamicColor& acWindowBg() {
    static const DynamicColor color{QColor(255, 255, 255), QColor(30, 30, 30)};
    return color;
}

const DynamicColor& acCardFill() {
    static const DynamicColor color{QColor(245, 245, 245), QColor(44, 44, 46)};
    return color;
}

const DynamicColor& acPlateBg() {
    static const DynamicColor color{QColor(255, 255, 255), QColor(44, 44, 46)};
    return color;
}

const DynamicColor& acSepColor() {
    static const DynamicColor color{QColor(242, 242, 247), QColor(56, 56, 58)};
    return color;
}

QColor faint() {
    return QColor(174, 174, 178);
}

const DynamicColor& ink() {
    return designInk333();
}

// Scales red, green and blue and keeps alpha: a fraction of 0.06 turns 245 into about 230.
// `fraction` has to lie within 0 to 1.
QColor towardBlack(const QColor& color, double fraction) {
    const QColor rgb = color.toRgb();
    const double keep = 1 - fraction;
    return QColor::fromRgbF(float(rgb.redF() * keep), float(rgb.greenF() * keep),
                            float(rgb.blueF() * keep), rgb.alphaF());
}

} // namespace AudioCheckColors
