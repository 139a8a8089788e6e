#pragma once

#include "ui/DesignColors.h"

#include <QFont>
#include <QString>
#include <QWidget>

// A text of the check window, never selectable, in a colour resolved for the view's appearance
// when it is drawn. One line cut at the tail, or (wrapping) lines of a fixed height with extra
// spacing between letters.
class CheckLabel final : public QWidget {
    Q_OBJECT
public:
    explicit CheckLabel(QWidget* parent, const QString& text = {});

    const QString& text() const { return text_; }
    void setText(const QString& text);
    // The system font at `pixelSize` pixels.
    void setFontSpec(int pixelSize, QFont::Weight weight);
    void setColor(const DynamicColor& color);
    void setColor(const QColor& color) { setColor(DynamicColor{color, color}); }
    // The colour as it is drawn now.
    QColor resolvedColor() const;
    void setAlignment(Qt::Alignment alignment);
    void setWrapping(double lineHeight, double kern);

    // The height the text needs at `width` (wrapping labels).
    double fittingHeight(double width) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont layoutFont() const;

    QString text_;
    DynamicColor color_;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
    bool wrapping_ = false;
    double lineHeight_ = 0;
    double kern_ = 0;
};
