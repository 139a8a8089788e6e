#include "app/Popover.h"

#include "desktop/Appearance.h"
#include "popover/IPopoverViewController.h"
#include "popover/SystemColors.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>

namespace {

// A popup that holds the pointer works only where the desktop lets a client grab it.
bool canHoldPointer() {
    return QGuiApplication::platformName() == u"xcb";
}

class PopoverWindow final : public QWidget {
public:
    explicit PopoverWindow(Popover& owner)
        : QWidget(nullptr, canHoldPointer()
                               ? Qt::Popup | Qt::FramelessWindowHint
                               : Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
          owner_(owner) {
        setObjectName(QStringLiteral("MurvalePopover"));
        setWindowTitle(QStringLiteral("Murvale"));
        connect(&Appearance::shared(), &Appearance::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), SystemColors::popoverBackdrop().resolvedFor(this));
        painter.setPen(SystemColors::separator().resolvedFor(this));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (rect().contains(event->position().toPoint())) {
            QWidget::mousePressEvent(event);
            return;
        }
        owner_.outsidePress(event->globalPosition().toPoint());
    }

    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        // Without a pointer grab, a click into another application shows as losing focus.
        if (event->type() == QEvent::ActivationChange && !canHoldPointer() && isVisible() &&
            !isActiveWindow()) {
            owner_.outsidePress(QCursor::pos());
        }
    }

    void closeEvent(QCloseEvent* event) override {
        // Qt closes popups when the application loses its active window. While the popover holds
        // the pointer and keyboard nothing else can take it from the user, so such a loss is the
        // late notice of the popover's own last closing: reopened quickly (the hot key, a second
        // press), it would vanish at once. Escape and our own closing come while active.
        if (canHoldPointer() && QGuiApplication::applicationState() != Qt::ApplicationActive) {
            event->ignore();
            return;
        }
        QWidget::closeEvent(event);
    }

    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        owner_.windowHidden();
    }

private:
    Popover& owner_;
};

QSize pixelSize(const QSizeF& size) {
    return QSize(int(std::ceil(size.width())), int(std::ceil(size.height())));
}

} // namespace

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
    if (window_ && shown_) place();
}

void Popover::show(const QRect& anchor) {
    if (!window_) {
        window_ = std::make_unique<PopoverWindow>(*this);
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetNoConstraint);
        if (contentView_) layout->addWidget(contentView_);
    }
    anchor_ = anchor;
    shown_ = true;
    place();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void Popover::place() {
    const QSize size = pixelSize(contentSize_);
    window_->setFixedSize(size);
    QScreen* screen = nullptr;
    if (!anchor_.isEmpty()) screen = QGuiApplication::screenAt(anchor_.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area =
        screen ? screen->availableGeometry() : QRect(0, 0, size.width(), size.height());
    QPoint topLeft;
    if (!anchor_.isEmpty()) {
        topLeft = QPoint(anchor_.center().x() - size.width() / 2, anchor_.bottom() + 1);
        // A panel at the bottom of the screen: the popover opens upwards.
        if (topLeft.y() + size.height() > area.bottom() + 1 &&
            anchor_.top() - size.height() >= area.top()) {
            topLeft.setY(anchor_.top() - size.height());
        }
    } else {
        topLeft = QPoint(area.right() + 1 - size.width(), area.top());
    }
    topLeft.setX(std::clamp(topLeft.x(), area.left(),
                            std::max(area.left(), area.right() + 1 - size.width())));
    window_->move(topLeft);
}

void Popover::performClose() {
    if (!shown_) return;
    shown_ = false;
    if (window_) window_->hide();
    if (onDidClose) onDidClose();
}

void Popover::windowHidden() {
    if (!shown_) return;
    shown_ = false;
    if (onDidClose) onDidClose();
}

void Popover::outsidePress(const QPoint& screenPoint) {
    if (!shown_) return;
    if (onOutsidePress) {
        onOutsidePress(screenPoint);
    } else {
        performClose();
        return;
    }
    if (anchor_.contains(screenPoint) && onAnchorPress) onAnchorPress();
}

QWidget* Popover::window() const {
    return window_.get();
}

QRect Popover::windowFrame() const {
    return shown_ && window_ ? window_->frameGeometry() : QRect();
}
