#pragma once

#include <QAbstractNativeEventFilter>
#include <QSize>

#include <functional>
#include <memory>

// The X11 window that XScreenSaver hands the saver. Qt 6.4 neither reports a foreign window's
// size nor tells when it changes, so this reads and watches it on Qt's own X connection.
class X11ParentWindow : public QAbstractNativeEventFilter {
public:
    // None when the program does not run on X11 or no such window exists.
    static std::unique_ptr<X11ParentWindow> open(quint32 window);
    ~X11ParentWindow() override;

    quint32 id() const { return window_; }
    QSize size() const { return size_; }

    // Also watches `child`, the saver's own window inside this one.
    void watchChild(quint32 child) { child_ = child; }

    std::function<void(QSize)> onResized;
    // The parent or the saver's window inside it was destroyed.
    std::function<void()> onDestroyed;
    // The saver's window was moved out of the parent (false) or back into it (true).
    std::function<void(bool)> onReparented;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    X11ParentWindow(void* connection, quint32 window, QSize size);

    void* connection_;
    quint32 window_;
    quint32 child_ = 0;
    QSize size_;
};
