#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

class QPainter;

// The few symbol pictures the popover's buttons show, drawn as vector shapes: "gearshape",
// "power", "waveform.path.ecg.rectangle", "play", "pause", "forward.end", "xmark".
namespace Symbols {

bool exists(const QString& name);
// Draws the symbol centred in `box`, about `pointSize` high, its strokes as heavy as `weight`.
void draw(QPainter& painter, const QString& name, const QRectF& box, double pointSize,
          QFont::Weight weight, const QColor& color);

} // namespace Symbols
