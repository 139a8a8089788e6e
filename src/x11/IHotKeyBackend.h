#pragma once

#include <functional>

// The desktop's registration of one system-wide hot key, control+option+command+A (on a PC
// keyboard Ctrl+Alt+Super+A). Statuses are 0 on success, else a failure code to log. Main
// thread.
class IHotKeyBackend {
public:
    virtual ~IHotKeyBackend() = default;

    // Starts delivering presses of the registered key to `onPress`, which consumes them.
    virtual int installHandler(std::function<void()> onPress) = 0;
    virtual int registerHotKey() = 0;
    virtual void unregisterHotKey() = 0;
};
