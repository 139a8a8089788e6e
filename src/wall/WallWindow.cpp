/*
 * Connects the view to a native window and picks the cheapest way to show each frame. The view's
 * request for display becomes an update request, which event() turns into renderNow(). That copies
 * the wall bitmap through X11WallBlit when the view offers a placement, and otherwise lets the
 * view paint into the backing store. Expose and surface events drive the view's animation and its
 * attachment.
 */
#include "wall/WallWindow.h"

#include "wall/MurvaleWallView.h"

#include <QPainter>
#include <QPlatformSurfaceEvent>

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
    if (!isExposed()) return;
    const QRect all(QPoint(0, 0), size());
    if (all.isEmpty()) return;

    const double dpr = devicePixelRatio();
    if (const auto placement = view_.bitmapPlacement(dpr)) {
        const Shown now{placement->image.cacheKey(), placement->topLeft};
        if (!whole && shown_ && shown_->imageKey == now.imageKey && shown_->topLeft == now.topLeft)
            return; // the same pixels as on screen
        // Opening the blit waits for server replies, so it is tried once per native window, even
        // when it fails.
        if (!blitTried_) {
            blitTried_ = true;
            blit_ = X11WallBlit::open(quint32(winId()));
        }
        // The blit works in device pixels: a 1280 by 720 window at ratio 1.5 is passed as 1920 by
        // 1080. A false result falls through to painting.
        if (blit_ && blit_->show(placement->image, placement->topLeft, (QSizeF(size()) * dpr).toSize())) {
            shown_ = now;
            return;
        }
    }
    // The painted frame replaces the bitmap on screen, so the next bitmap must be sent even if its
    // key and position match the last one.
    shown_.reset();

    if (backingStore_.size() != size()) backingStore_.resize(size());
    backingStore_.beginPaint(all);
    if (QPaintDevice* device = backingStore_.paintDevice()) {
        QPainter painter(device);
        view_.draw(painter);
    }
    backingStore_.endPaint();
    backingStore_.flush(all);
}

void WallWindow::exposeEvent(QExposeEvent*) {
    const bool exposed = isExposed();
    // Expose events can repeat while the window stays visible; only a change of state starts or
    // stops the animation.
    if (exposed != exposed_) {
        exposed_ = exposed;
        if (exposed) {
            view_.setWindow(true, devicePixelRatio());
            if (!view_.isRunning()) view_.startAnimation();
        } else if (view_.isRunning()) {
            view_.stopAnimation();
        }
    }
    // What was covered or never shown has to be shown again.
    if (exposed) renderNow(true);
}

void WallWindow::resizeEvent(QResizeEvent*) {
    view_.setFrameSize(size());
    // The same bitmap at the same place now has a different area to fill, so the shortcut in
    // renderNow() must not apply.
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
        if (type == QPlatformSurfaceEvent::SurfaceCreated) {
            setAttached(true);
        } else if (type == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
            // The blit refers to the native window that is about to go, so it is released first.
            // Clearing `blitTried_` lets a new surface open its own.
            blit_.reset();
            blitTried_ = false;
            shown_.reset();
            setAttached(false);
        }
        break;
    }
    default:
        break;
    }
    return QWindow::event(event);
}
