#pragma once

#include <QColor>

class QObject;

// A colour with one value for the light and one for the dark appearance. Views resolve it for
// their own appearance each time they draw, so it follows a switch of the desktop's scheme.
struct DynamicColor {
    QColor light;
    QColor dark;

    QColor resolved(bool isDark) const { return isDark ? dark : light; }
    // Under the appearance of `view` (see Appearance::of); anything but dark gives the light
    // value.
    QColor resolvedFor(const QObject* view) const;
};

// The design's colours, shared by the popover and the audio-check window.
const DynamicColor& designInk333();
// The same in both appearances.
const DynamicColor& designPaleAE();
const DynamicColor& noticeBgGreen();
const DynamicColor& noticeGreen();
// Behind a hovered button.
const DynamicColor& hoverWash();

// The hover variant of `color` for a control shown in `view`: a quarter of the way toward white
// in a dark view, toward black otherwise.
QColor hoverDeepened(const QColor& color, const QObject* view);
