#pragma once

#include "base/Callback.h"

// What the application delegate needs of the global hot key (control+option+command+A).
class IGlobalHotKey {
public:
    virtual ~IGlobalHotKey() = default;

    // Main thread, on every press.
    Callback<void()> onPress;

    // Failures are logged; a later call tries again. Registering twice registers once.
    virtual void registerHotKey() = 0;
    // Removes the registration, if any.
    virtual void unregisterHotKey() = 0;
};
