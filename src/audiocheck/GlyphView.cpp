#include "audiocheck/GlyphView.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

GlyphView::GlyphView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
}

void GlyphView::setGlyph(Glyph glyph, bool bold, const DynamicColor& tint) {
    glyph_ = glyph;
    bold_ = bold;
    tint_ = tint;
    update();
}

void GlyphView::setFrame(const QRectF& frame) {
    frame_ = frame;
    // Whole pixels for the widget; the drawing keeps the fraction.
    setGeometry(frame.toAlignedRect());
}

void GlyphView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF offset = frame_.topLeft() - QPointF(geometry().topLeft());
    painter.translate(offset);
    // Paths are drawn in a 100-unit square scaled to the frame.
    const double side = std::min(frame_.width(), frame_.height());
    painter.translate((frame_.width() - side) / 2, (frame_.height() - side) / 2);
    painter.scale(side / 100, side / 100);
    const QColor color = tint_.resolvedFor(this);
    // The semibold symbol has the heavier stroke.
    const double width = bold_ ? 9.5 : 6.0;

    if (glyph_ == Glyph::musicNote) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        // The head, tilted.
        painter.save();
        painter.translate(33, 78);
        painter.rotate(-22);
        painter.drawEllipse(QPointF(0, 0), 22, 16);
        painter.restore();
        // Stem and flag.
        painter.drawRect(QRectF(47, 8, width, 70));
        QPainterPath flag;
        flag.moveTo(47, 8);
        flag.cubicTo(60, 10, 86, 18, 86, 40);
        flag.cubicTo(86, 48, 82, 54, 78, 58);
        flag.cubicTo(80, 46, 74, 34, 47 + width, 30);
        flag.closeSubpath();
        painter.drawPath(flag);
        return;
    }

    QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The tray: an open box with a raised ledge in the middle.
    QPainterPath tray;
    tray.moveTo(10, 52);
    tray.lineTo(6, 66);
    tray.lineTo(6, 84);
    tray.quadTo(6, 92, 14, 92);
    tray.lineTo(86, 92);
    tray.quadTo(94, 92, 94, 84);
    tray.lineTo(94, 66);
    tray.lineTo(90, 52);
    painter.drawPath(tray);
    QPainterPath ledge;
    ledge.moveTo(6, 66);
    ledge.lineTo(32, 66);
    ledge.quadTo(36, 76, 44, 76);
    ledge.lineTo(56, 76);
    ledge.quadTo(64, 76, 68, 66);
    ledge.lineTo(94, 66);
    painter.drawPath(ledge);
    // The arrow into it.
    painter.drawLine(QPointF(50, 6), QPointF(50, 56));
    QPainterPath head;
    head.moveTo(34, 41);
    head.lineTo(50, 57);
    head.lineTo(66, 41);
    painter.drawPath(head);
}
