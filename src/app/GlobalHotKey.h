#pragma once

#include "app/IGlobalHotKey.h"
#include "x11/IHotKeyBackend.h"

// The system-wide hot key that toggles the popover. The press handler is installed once and
// never removed; the key itself is registered and removed with the setting. Main thread.
class GlobalHotKey final : public IGlobalHotKey {
public:
    explicit GlobalHotKey(IHotKeyBackend& backend);

    void registerHotKey() override;
    void unregisterHotKey() override;

    bool isRegistered() const { return registered_; }
    bool handlerInstalled() const { return handlerInstalled_; }

private:
    IHotKeyBackend& backend_;
    bool registered_ = false;
    bool handlerInstalled_ = false;
};
