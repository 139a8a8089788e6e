#pragma once

#include "app/IGlobalHotKey.h"

// The system-wide hot key that toggles the popover. Main thread.
class GlobalHotKey final : public IGlobalHotKey {
public:
    static GlobalHotKey& shared();

    void registerHotKey() override;
    void unregisterHotKey() override;

private:
    GlobalHotKey() = default;
};
