#include "app/Popover.h"

#include "popover/IPopoverViewController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>

Popover::Popover() = default;

Popover::~Popover() {
    // The content belongs to its controller, not to this window.
    if (contentView_) contentView_->setParent(nullptr);
}

void Popover::setContentViewController(IPopoverViewController* controller) {
    if (contentView_) contentView_->setParent(nullptr);
    content_ = controller;
    contentView_ = controller ? controller->view() : nullptr;
    if (window_ && contentView_) window_->layout()->addWidget(contentView_);
}

void Popover::setContentSize(const QSizeF& size) {
    contentSize_ = size;
    if (window_) {
        window_->resize(int(std::ceil(size.width())), int(std::ceil(size.height())));
    }
}

void Popover::show(const QRect& anchor) {
    if (!window_) {
        window_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        if (contentView_) layout->addWidget(contentView_);
    }
    const QSize size(int(std::ceil(contentSize_.width())), int(std::ceil(contentSize_.height())));
    window_->resize(size);
    QPoint topLeft;
    if (!anchor.isEmpty()) {
        topLeft = QPoint(anchor.center().x() - size.width() / 2, anchor.bottom() + 1);
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        topLeft = QPoint(area.right() + 1 - size.width(), area.top());
    }
    window_->move(topLeft);
    window_->show();
    shown_ = true;
}

void Popover::performClose() {
    if (!shown_) return;
    shown_ = false;
    if (window_) window_->hide();
    if (onDidClose) onDidClose();
}

QWidget* Popover::window() const {
    return window_.get();
}
