#include "wall/WallWindow.h"

#include "wall/MurvaleWallView.h"

#include <QPainter>
#include <QPlatformSurfaceEvent>

WallWindow::WallWindow(MurvaleWallView& view, QWindow* parent)
    : QRasterWindow(parent), view_(view) {
    setTitle(QStringLiteral("MurvaleWall"));
    view_.onNeedsDisplay = [this] { update(); };
}

void WallWindow::setAttached(bool attached) {
    view_.setWindow(attached, devicePixelRatio());
    view_.viewDidMoveToWindow();
}

void WallWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    view_.draw(painter);
}

void WallWindow::exposeEvent(QExposeEvent* event) {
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
    QRasterWindow::exposeEvent(event);
}

void WallWindow::resizeEvent(QResizeEvent* event) {
    view_.setFrameSize(size());
    QRasterWindow::resizeEvent(event);
}

bool WallWindow::event(QEvent* event) {
    if (event->type() == QEvent::PlatformSurface) {
        const auto type = static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType();
        if (type == QPlatformSurfaceEvent::SurfaceCreated)
            setAttached(true);
        else if (type == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
            setAttached(false);
    }
    return QRasterWindow::event(event);
}
