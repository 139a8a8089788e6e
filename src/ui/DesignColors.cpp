/*
 * Holds the light and dark values of the shared colours and picks between them by asking
 * Appearance about a given view. Each accessor builds its colour on the first call and then
 * returns a reference to that same static. No resolved result is cached, so each lookup reflects
 * the appearance at that moment.
 */
#include "ui/DesignColors.h"

#include "desktop/Appearance.h"

QColor DynamicColor::resolvedFor(const QObject* view) const {
    return resolved(Appearance::isDark(view));
}

const DynamicColor& designInk333() {
    static const DynamicColor color{QColor(0x33, 0x33, 0x33), QColor(0xE5, 0xE5, 0xE5)};
    return color;
}

const DynamicColor& designPaleAE() {
    static const DynamicColor color{QColor(0xAE, 0xAE, 0xB2), QColor(0xAE, 0xAE, 0xB2)};
    return color;
}

const DynamicColor& noticeBgGreen() {
    static const DynamicColor color{QColor(0xE9, 0xF5, 0xEC), QColor(0x1C, 0x2B, 0x20)};
    return color;
}

const DynamicColor& noticeGreen() {
    static const DynamicColor color{QColor(0x3E, 0x7C, 0x4F), QColor(0x5F, 0xA8, 0x73)};
    return color;
}

const DynamicColor& hoverWash() {
    static const DynamicColor color{QColor::fromRgbF(0, 0, 0, 0.07f),
                                    QColor::fromRgbF(1, 1, 1, 0.14f)};
    return color;
}

QColor hoverDeepened(const QColor& color, const QObject* view) {
    // An invalid colour is handed back as it is, so it stays invalid instead of being blended into
    // a valid one.
    if (!color.isValid()) return color;
    const QColor rgb = color.toRgb();
    const float target = Appearance::isDark(view) ? 1.0f : 0.0f;
    constexpr float fraction = 0.25f;
    // A component of 0.4 becomes 0.55 in a dark view and 0.3 otherwise; alpha stays out of the
    // blend.
    auto toward = [&](float component) { return component + (target - component) * fraction; };
    return QColor::fromRgbF(toward(rgb.redF()), toward(rgb.greenF()), toward(rgb.blueF()),
                            rgb.alphaF());
}
