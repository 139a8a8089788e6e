#include "wall/WallWindow.h"

#include "wall/MurvaleWallView.h"

#include <QPainter>
#include <QPlatformSurfaceEvent>

#include <cstdlib>

WallWindow::WallWindow(MurvaleWallView& view, QWindow* parent)
    : QWindow(parent), view_(view), backingStore_(this) {
    setSurfaceType(QSurface::RasterSurface);
    setTitle(QStringLiteral("MurvaleWall"));
    view_.onNeedsDisplay = [this] { requestUpdate(); };
}

void WallWindow::setAttached(bool attached) {
    view_.setWindow(attached, devicePixelRatio());
    view_.viewDidMoveToWindow();
}

void WallWindow::renderNow(bool whole) {
    lastPainted_ = QRegion();
    if (!isExposed()) return;
    const QRect all(QPoint(0, 0), size());
    if (all.isEmpty()) return;
    if (backingStore_.size() != size()) {
        backingStore_.resize(size());
        whole = true;
    }

    const auto placement = view_.bitmapPlacement(devicePixelRatio());
    QRegion paint = all;
    if (!whole && placement && shown_ && placement->image.cacheKey() == shown_->imageKey) {
        const QPoint delta = placement->topLeft - shown_->topLeft;
        if (delta.isNull()) return; // the same pixels as on screen
        // Device pixels and window points agree only at a ratio of 1.
        if (delta.y() == 0 && devicePixelRatio() == 1 && std::abs(delta.x()) < all.width() &&
            backingStore_.scroll(all, delta.x(), 0)) {
            paint = delta.x() < 0 ? QRect(all.right() + 1 + delta.x(), 0, -delta.x(), all.height())
                                  : QRect(0, 0, delta.x(), all.height());
        }
    }

    backingStore_.beginPaint(paint);
    if (QPaintDevice* device = backingStore_.paintDevice()) {
        QPainter painter(device);
        painter.setClipRegion(paint);
        view_.draw(painter);
    }
    backingStore_.endPaint();
    backingStore_.flush(all);
    lastPainted_ = paint;

    if (placement)
        shown_ = Shown{placement->image.cacheKey(), placement->topLeft};
    else
        shown_.reset();
}

void WallWindow::exposeEvent(QExposeEvent*) {
    const bool exposed = isExposed();
    if (exposed != exposed_) {
        exposed_ = exposed;
        if (exposed) {
            view_.setWindow(true, devicePixelRatio());
            if (!view_.isRunning()) view_.startAnimation();
        } else if (view_.isRunning()) {
            view_.stopAnimation();
        }
    }
    // What was covered or never shown has to be painted whole.
    if (exposed) renderNow(true);
}

void WallWindow::resizeEvent(QResizeEvent*) {
    view_.setFrameSize(size());
    shown_.reset();
    if (isExposed()) requestUpdate();
}

bool WallWindow::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::UpdateRequest:
        renderNow();
        return true;
    case QEvent::PlatformSurface: {
        const auto type = static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType();
        if (type == QPlatformSurfaceEvent::SurfaceCreated)
            setAttached(true);
        else if (type == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
            setAttached(false);
        break;
    }
    default:
        break;
    }
    return QWindow::event(event);
}
