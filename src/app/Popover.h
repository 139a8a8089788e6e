#pragma once

#include <QPointer>
#include <QRect>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <memory>

class IPopoverViewController;

// The window that hangs from the status item and shows the popover's content: a frameless
// popup under the item (above it when the item sits at the bottom of the screen). On X11 it
// holds the pointer while shown, so a press anywhere else reaches it first. Main thread.
class Popover {
public:
    enum class Behavior { applicationDefined, transient, semitransient };

    Popover();
    ~Popover();
    Popover(const Popover&) = delete;
    Popover& operator=(const Popover&) = delete;

    Behavior behavior = Behavior::applicationDefined;
    bool animates = true;
    // Runs after the popover closed.
    std::function<void()> onDidClose;
    // While shown: a press outside the window, at a screen point. Unset, such a press closes
    // the popover.
    std::function<void(QPoint)> onOutsidePress;
    // A press on the anchor (the status item) that the popover's hold on the pointer kept from
    // it; runs after onOutsidePress.
    std::function<void()> onAnchorPress;

    void setContentViewController(IPopoverViewController* controller);
    IPopoverViewController* contentViewController() const { return content_; }
    void setContentSize(const QSizeF& size);
    QSizeF contentSize() const { return contentSize_; }

    bool isShown() const { return shown_; }
    // Below `anchor` (screen coordinates); top right of the primary screen when it is empty.
    void show(const QRect& anchor);
    void performClose();
    // The window, once shown; else null.
    QWidget* window() const;
    // Where the window is on screen; empty while closed.
    QRect windowFrame() const;

    // A press outside the window while shown, as the window receives it.
    void outsidePress(const QPoint& screenPoint);
    // The window went away by itself (Escape, the desktop).
    void windowHidden();

private:
    void place();

    IPopoverViewController* content_ = nullptr;
    QPointer<QWidget> contentView_;
    QSizeF contentSize_;
    QRect anchor_;
    bool shown_ = false;
    std::unique_ptr<QWidget> window_;
};
