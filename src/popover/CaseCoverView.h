#pragma once

#include "desktop/Bundle.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <optional>

// The cover of a recommended album in a jewel case, with a coloured spine on the left blended
// in hard light over the case picture.
class CaseCoverView final : public QWidget {
public:
    explicit CaseCoverView(QWidget* parent = nullptr, const Bundle& bundle = Bundle::main());

    // The picture inside the case; the owner sets it (its placeholder when there is no cover).
    void setCoverImage(const QImage& image);
    const QImage& coverImage() const { return cover_; }
    // Nothing: the design ink of the appearance now. Resolved when called, so a caller calls
    // again after the appearance changed.
    void setSpineColor(const std::optional<QColor>& color);
    // Invalid until the first setSpineColor.
    const QColor& spineColor() const { return spine_; }
    bool hasBacking() const { return backing_.has_value(); }

    // In the view's top-down coordinates.
    static QRectF spineFrame() { return QRectF(1.07, 1.73, 7.6, 83.87); }
    static QRectF coverFrame() { return QRectF(12, 2.0, 84, 84); }

    QSize sizeHint() const override { return QSize(100, 88); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QImage> backing_;
    QImage cover_;
    QColor spine_;
};
