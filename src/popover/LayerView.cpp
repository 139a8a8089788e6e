/*
 * Stores a fill, a border and a radius, and paints them as one rounded rectangle; each setter asks
 * for a repaint.
 */
#include "popover/LayerView.h"

#include <QPainter>

LayerView::LayerView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void LayerView::setBackgroundColor(const QColor& color) {
    background_ = color;
    update();
}

void LayerView::setBorder(const QColor& color, double width) {
    border_ = color;
    borderWidth_ = width;
    update();
}

void LayerView::setCornerRadius(double radius) {
    radius_ = radius;
    update();
}

void LayerView::paintEvent(QPaintEvent*) {
    const bool fill = background_.isValid() && background_.alpha() > 0;
    const bool stroke = border_.isValid() && borderWidth_ > 0;
    if (!fill && !stroke) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The border lies inside the bounds, as a layer draws it.
    const double inset = stroke ? borderWidth_ / 2 : 0;
    // A pen is centred on its path. With a border of 2, a 100 by 40 view strokes a box of 98 by 38
    // from (1, 1).
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    painter.setPen(stroke ? QPen(border_, borderWidth_) : QPen(Qt::NoPen));
    painter.setBrush(fill ? QBrush(background_) : QBrush(Qt::NoBrush));
    // Less the inset, so the border's outer edge keeps the requested radius; never below zero.
    painter.drawRoundedRect(box, std::max(0.0, radius_ - inset), std::max(0.0, radius_ - inset));
}
