/*
 * Draws a piece of text either as one elided line or as wrapped lines on a fixed pitch. Setters
 * store their value and schedule a repaint; the colour is resolved only when painting. Measuring
 * and painting wrapped text share layOut and layoutFont, so the height reported for a width
 * matches the lines drawn at that width.
 */
#include "audiocheck/CheckLabel.h"

#include "desktop/Appearance.h"

#include <QApplication>
#include <QPainter>
#include <QTextLayout>

#include <functional>

namespace {

// Lays out `text` in lines of `width`, calling `place` for each with its index.
int layOut(QTextLayout& layout, double width, const std::function<void(QTextLine&, int)>& place) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // Setting the width fills the line with text and gives it a height, which place may read,
        // so it comes first.
        line.setLineWidth(width);
        place(line, count++);
    }
    layout.endLayout();
    return count;
}

} // namespace

CheckLabel::CheckLabel(QWidget* parent, const QString& text)
    : QWidget(parent), text_(text), color_(designInk333()) {
    // Clicks and hovers belong to the window underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
}

void CheckLabel::setText(const QString& text) {
    // Unchanged text costs no repaint.
    if (text == text_) return;
    text_ = text;
    update();
}

void CheckLabel::setFontSpec(int pixelSize, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    setFont(font);
    update();
}

void CheckLabel::setColor(const DynamicColor& color) {
    color_ = color;
    update();
}

QColor CheckLabel::resolvedColor() const {
    return color_.resolvedFor(this);
}

void CheckLabel::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

// Wrapping stays on once set; no setter turns it off.
void CheckLabel::setWrapping(double lineHeight, double kern) {
    wrapping_ = true;
    lineHeight_ = lineHeight;
    kern_ = kern;
    update();
}

QFont CheckLabel::layoutFont() const {
    QFont spaced = font();
    if (kern_ != 0) spaced.setLetterSpacing(QFont::AbsoluteSpacing, kern_);
    return spaced;
}

// A one-line label ignores the width and returns its font's height. Wrapped, three lines at a
// lineHeight of 18 give 54.
double CheckLabel::fittingHeight(double width) const {
    if (!wrapping_) return fontMetrics().height();
    QTextLayout layout(text_, layoutFont());
    return layOut(layout, width, [](QTextLine&, int) {}) * lineHeight_;
}

void CheckLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(resolvedColor());
    if (!wrapping_) {
        painter.setFont(font());
        const QString shown = fontMetrics().elidedText(text_, Qt::ElideRight, width());
        painter.drawText(rect(), int(alignment_) | Qt::TextSingleLine, shown);
        return;
    }
    QTextLayout layout(text_, layoutFont());
    const double pitch = lineHeight_;
    layOut(layout, width(), [pitch](QTextLine& line, int index) {
        // Each line sits in the middle of its fixed-height slot.
        line.setPosition(QPointF(0, index * pitch + (pitch - line.height()) / 2));
    });
    layout.draw(&painter, QPointF(0, 0));
}
