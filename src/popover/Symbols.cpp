/*
 * Paints small icons from code at whatever size, weight and colour the caller asks for. The draw
 * call moves the painter's origin to the middle of the box, picks a branch by name and lays the
 * shape out in fractions of half the point size, with y growing downwards. Filled and stroked
 * shapes differ just in the pen and brush they set. The painter's state is saved first and
 * restored at the end, so the caller gets it back unchanged.
 */
#include "popover/Symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace Symbols {

namespace {

// Must stay in step with the branches in draw(): a name listed here without a branch passes
// exists() but paints nothing.
const QStringList known = {QStringLiteral("gearshape"),
                           QStringLiteral("power"),
                           QStringLiteral("waveform.path.ecg.rectangle"),
                           QStringLiteral("play"),
                           QStringLiteral("pause"),
                           QStringLiteral("forward.end"),
                           QStringLiteral("xmark")};

// Stroke width grows with the symbol: at size 16 it is 1.44 below DemiBold and 2.08 from DemiBold
// up.
double strokeFor(double size, QFont::Weight weight) {
    return size * (weight >= QFont::DemiBold ? 0.13 : 0.09);
}

// Builds the gear around the origin, so the painter must already be translated to the centre.
QPainterPath gear(double r) {
    QPainterPath outline;
    constexpr int teeth = 8;
    const double outer = r;
    const double inner = r * 0.74;
    for (int i = 0; i < teeth * 4; ++i) {
        const double angle = (i / double(teeth * 4)) * 2 * M_PI;
        // Four points make one tooth: two on the outer radius, then two on the inner one. With 32
        // points they lie 11.25 degrees apart, so i = 0 and 1 form a tip, 2 and 3 the gap, and i =
        // 4 starts the next tooth at 45 degrees.
        const double radius = (i % 4 == 0 || i % 4 == 1) ? outer : inner;
        const QPointF point(radius * std::cos(angle), radius * std::sin(angle));
        if (i == 0) {
            outline.moveTo(point);
        } else {
            outline.lineTo(point);
        }
    }
    outline.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(QPointF(0, 0), r * 0.34, r * 0.34);
    // The hole is cut out of the path rather than painted over, so the background shows through
    // it.
    return outline.subtracted(hole);
}

} // namespace

bool exists(const QString& name) {
    return known.contains(name);
}

void draw(QPainter& painter, const QString& name, const QRectF& box, double pointSize,
          QFont::Weight weight, const QColor& color) {
    const double size = pointSize;
    const double stroke = strokeFor(size, weight);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center());
    QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Half the size; the shapes below are multiples of it, measured from the centre.
    const double h = size / 2;
    if (name == u"gearshape") {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(gear(h * 0.95));
    } else if (name == u"power") {
        const QRectF ring(-h * 0.78, -h * 0.7, h * 1.56, h * 1.56);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
        // Starting at 60 and sweeping 300 clockwise ends at 120, leaving a 60-degree gap at the
        // top for the upright line.
        painter.drawArc(ring, 60 * 16, -300 * 16);
        painter.drawLine(QPointF(0, -h * 0.95), QPointF(0, -h * 0.05));
    } else if (name == u"waveform.path.ecg.rectangle") {
        painter.drawRoundedRect(QRectF(-h * 1.05, -h * 0.78, h * 2.1, h * 1.56), h * 0.3, h * 0.3);
        QPainterPath ecg;
        ecg.moveTo(-h * 0.75, 0);
        ecg.lineTo(-h * 0.35, 0);
        ecg.lineTo(-h * 0.15, -h * 0.45);
        ecg.lineTo(h * 0.1, h * 0.45);
        ecg.lineTo(h * 0.3, -h * 0.2);
        ecg.lineTo(h * 0.42, 0);
        ecg.lineTo(h * 0.75, 0);
        pen.setWidthF(stroke * 0.85);
        // The painter holds its own copy of the pen, so the thinner width takes effect only once
        // it is set again.
        painter.setPen(pen);
        painter.drawPath(ecg);
    } else if (name == u"play") {
        QPainterPath triangle;
        triangle.moveTo(-h * 0.55, -h * 0.8);
        triangle.lineTo(h * 0.75, 0);
        triangle.lineTo(-h * 0.55, h * 0.8);
        triangle.closeSubpath();
        // The outline pen stays on here, so its round joins soften the corners and widen the
        // triangle by half a stroke.
        painter.setBrush(color);
        painter.drawPath(triangle);
    } else if (name == u"pause") {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(-h * 0.62, -h * 0.8, h * 0.42, h * 1.6), stroke / 2,
                                stroke / 2);
        painter.drawRoundedRect(QRectF(h * 0.2, -h * 0.8, h * 0.42, h * 1.6), stroke / 2,
                                stroke / 2);
    } else if (name == u"forward.end") {
        QPainterPath triangle;
        triangle.moveTo(-h * 0.7, -h * 0.72);
        triangle.lineTo(h * 0.4, 0);
        triangle.lineTo(-h * 0.7, h * 0.72);
        triangle.closeSubpath();
        painter.setBrush(color);
        painter.drawPath(triangle);
        // Drops the pen after the triangle, so the bar keeps its exact width of 0.26 h.
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(h * 0.48, -h * 0.72, h * 0.26, h * 1.44), stroke / 3,
                                stroke / 3);
    } else if (name == u"xmark") {
        const double a = h * 0.62;
        painter.drawLine(QPointF(-a, -a), QPointF(a, a));
        painter.drawLine(QPointF(-a, a), QPointF(a, -a));
    }
    painter.restore();
}

} // namespace Symbols
