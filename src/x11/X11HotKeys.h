#pragma once

#include "x11/IHotKeyBackend.h"

#include <QAbstractNativeEventFilter>

#include <cstdint>

// The hot key on X11: a passive grab of A with Control, Mod1 (Alt) and Mod4 (Super) on the root
// window, also with Caps Lock and Num Lock on, and a native event filter that takes the
// presses. Elsewhere (Wayland, no display) nothing can be grabbed.
class X11HotKeys final : public IHotKeyBackend, public QAbstractNativeEventFilter {
public:
    // No X11 connection to install the handler on.
    static constexpr int noDisplay = -1;
    // The keyboard has no key for A.
    static constexpr int noKey = -2;

    X11HotKeys() = default;

    int installHandler(std::function<void()> onPress) override;
    // An X error code (10, BadAccess, when another client holds the combination).
    int registerHotKey() override;
    void unregisterHotKey() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::function<void()> onPress_;
    uint8_t keycode_ = 0;
    bool grabbed_ = false;
};
