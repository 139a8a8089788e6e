/*
 * Turns a left press and release on one widget into a callback through an event filter. The press
 * is remembered in a flag, and the release clears it and reports the click.
 */
#include "popover/ClickTarget.h"

#include <QMouseEvent>
#include <QWidget>

ClickTarget::ClickTarget(QWidget* view, std::function<void(QPointF)> onClick)
    : QObject(view), view_(view), onClick_(std::move(onClick)) {
    view->installEventFilter(this);
}

bool ClickTarget::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view_) return false;
    if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        pressed_ = true;
        return true;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !pressed_) return false;
        pressed_ = false;
        // A release outside the view cancels the click but is still consumed, like its press.
        if (QRectF(view_->rect()).contains(mouse->position())) onClick_(mouse->position());
        return true;
    }
    return false;
}
