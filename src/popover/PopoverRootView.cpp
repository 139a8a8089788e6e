/*
 * Paints the translucent backdrop and measures the content laid out on it. Appearance changes
 * arrive two ways, by the shared signal and by a dynamic property set on this view, and both end
 * in appearanceChanged(). Hiding the view is passed to the owner as its disappearance.
 */
#include "popover/PopoverRootView.h"

#include "desktop/Appearance.h"
#include "popover/SystemColors.h"

#include <QDynamicPropertyChangeEvent>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

PopoverRootView::PopoverRootView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    connect(&Appearance::shared(), &Appearance::changed, this, &PopoverRootView::appearanceChanged);
}

int PopoverRootView::fittingHeight() const {
    QLayout* content = layout();
    if (!content) return height();
    // Applies pending layout changes first, so that the height is not that of earlier content.
    content->activate();
    // A view that has no width yet is measured at its minimum width.
    const int w = width() > 0 ? width() : minimumWidth();
    return content->hasHeightForWidth() ? content->totalHeightForWidth(w)
                                        : content->totalSizeHint().height();
}

QSize PopoverRootView::sizeHint() const {
    return QSize(minimumWidth() > 0 ? minimumWidth() : width(), fittingHeight());
}

void PopoverRootView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor base = SystemColors::windowBackground().resolvedFor(this);
    base.setAlphaF(0.7f);
    const double h = height();
    // At a height of 500 the band is 200 and the solid part 300; at 150 the band fills the view
    // and nothing solid remains.
    const double fade = std::min(h, 200.0);
    // Top-down: the solid part is below the fade band.
    painter.fillRect(QRectF(0, fade, width(), h - fade), base);
    QColor clear = base;
    clear.setAlphaF(0);
    // Runs upwards, from the full tint at the band's lower edge to nothing at the top.
    QLinearGradient gradient(QPointF(0, fade), QPointF(0, 0));
    gradient.setColorAt(0, base);
    gradient.setColorAt(1, clear);
    painter.fillRect(QRectF(0, 0, width(), fade), gradient);
}

bool PopoverRootView::event(QEvent* event) {
    if (event->type() == QEvent::DynamicPropertyChange &&
        static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == Appearance::property) {
        // The base class handles the event before the owner is told.
        const bool handled = QWidget::event(event);
        appearanceChanged();
        return handled;
    }
    return QWidget::event(event);
}

void PopoverRootView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (onWillDisappear) onWillDisappear();
}

void PopoverRootView::appearanceChanged() {
    update();
    if (onAppearanceChanged) onAppearanceChanged();
}
