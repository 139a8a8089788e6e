#pragma once

#include "ui/DesignColors.h"

#include <QAbstractButton>
#include <QFont>
#include <QImage>

#include <optional>

// A borderless button that shows a symbol, a picture or, failing both, a short title, in its
// tint colour.
class PopoverButton final : public QAbstractButton {
public:
    explicit PopoverButton(QWidget* parent = nullptr);

    // A symbol of Symbols, about `pointSize` high.
    void setSymbol(const QString& name, double pointSize, QFont::Weight weight,
                   const QString& description);
    const QString& symbol() const { return symbol_; }
    // Shown at `size`, in place of a symbol.
    void setImage(const QImage& image, const QSizeF& size);
    const std::optional<QImage>& image() const { return image_; }
    // Shown only when there is neither symbol nor picture.
    void setTitle(const QString& title, const QFont& font);
    const QString& title() const { return title_; }

    void setTint(const QColor& color) { setTint(DynamicColor{color, color}); }
    void setTint(const DynamicColor& color);
    QColor tint() const { return tint_.resolvedFor(this); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    double pointSize_ = 14;
    QFont::Weight weight_ = QFont::Normal;
    std::optional<QImage> image_;
    QSizeF imageSize_;
    QString title_;
    QFont titleFont_;
    DynamicColor tint_;
};
