#pragma once

#include <QPointer>
#include <QRect>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <memory>

class IPopoverViewController;

// The window that hangs from the status item and shows the popover's content. Main thread.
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

private:
    IPopoverViewController* content_ = nullptr;
    QPointer<QWidget> contentView_;
    QSizeF contentSize_;
    bool shown_ = false;
    std::unique_ptr<QWidget> window_;
};
