/*
 * Paints a flat button and picks its content at paint time: a picture first, then a symbol, then a
 * title. The setters don't clear one another, so a picture once set hides any symbol or title set
 * later.
 */
#include "popover/PopoverButton.h"

#include "popover/Symbols.h"

#include <QPainter>

PopoverButton::PopoverButton(QWidget* parent) : QAbstractButton(parent), tint_(designInk333()) {
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
}

void PopoverButton::setSymbol(const QString& name, double pointSize, QFont::Weight weight,
                              const QString& description) {
    symbol_ = name;
    pointSize_ = pointSize;
    weight_ = weight;
    // Shared with setTitle: whichever ran last names the button, and setImage leaves that name
    // alone.
    setAccessibleName(description);
    update();
}

void PopoverButton::setImage(const QImage& image, const QSizeF& size) {
    image_ = image;
    imageSize_ = size;
    update();
}

void PopoverButton::setTitle(const QString& title, const QFont& font) {
    title_ = title;
    titleFont_ = font;
    setAccessibleName(title);
    update();
}

void PopoverButton::setTint(const DynamicColor& color) {
    tint_ = color;
    update();
}

QSize PopoverButton::sizeHint() const {
    // The same for any content, so a button that needs more room must be sized by its owner.
    return QSize(20, 20);
}

void PopoverButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // A pressed button dims, as borderless buttons do.
    if (isDown()) painter.setOpacity(0.6);
    const QRectF box = rect();
    if (image_) {
        // Drawn at its own size around the centre: a 16 by 16 picture in a 20 by 20 button starts
        // at (2, 2).
        QRectF target(QPointF(0, 0), imageSize_);
        target.moveCenter(box.center());
        painter.drawImage(target, *image_);
    } else if (!symbol_.isEmpty()) {
        Symbols::draw(painter, symbol_, box, pointSize_, weight_, tint());
    } else if (!title_.isEmpty()) {
        painter.setClipRect(box);
        painter.setFont(titleFont_);
        painter.setPen(tint());
        painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, title_);
    }
}
