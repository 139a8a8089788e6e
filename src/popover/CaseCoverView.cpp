/*
 * Paints a jewel case in three layers: the case picture or a drawn substitute, then the spine
 * tint, then the cover. The setters store their value and request a repaint, and paintEvent()
 * skips a spine or cover that has not been set.
 */
#include "popover/CaseCoverView.h"

#include "ui/DesignColors.h"

#include <QPainter>

CaseCoverView::CaseCoverView(QWidget* parent, const Bundle& bundle) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    resize(100, 88);
    backing_ = bundle.image(QStringLiteral("case_backing"), QStringLiteral("png"));
}

void CaseCoverView::setCoverImage(const QImage& image) {
    cover_ = image;
    update();
}

void CaseCoverView::setSpineColor(const std::optional<QColor>& color) {
    spine_ = color ? *color : designInk333().resolvedFor(this);
    update();
}

void CaseCoverView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (backing_) {
        painter.drawImage(QRectF(rect()), *backing_);
    } else {
        // A translucent light case stands in for the picture.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgbF(0.93f, 0.93f, 0.93f, 0.65f));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    if (spine_.isValid()) {
        // Hard light mixes the tint with the case pixels already painted, so the backing has to
        // come first. The mode is put back afterwards, or the cover would be blended too.
        painter.setCompositionMode(QPainter::CompositionMode_HardLight);
        painter.fillRect(spineFrame(), spine_);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    if (!cover_.isNull()) {
        painter.save();
        painter.setClipRect(coverFrame());
        // Stretched to the square frame whatever the picture's proportions.
        painter.drawImage(coverFrame(), cover_);
        painter.restore();
    }
}
