#pragma once

#include "desktop/DisplayState.h"

#include <atomic>

// Displays that sleep and wake when the test says so.
class FakeDisplayState final : public IDisplayState {
public:
    bool isAsleep() const override { return asleep_; }
    // Call on the main thread, as the real notifications come.
    void sleep() {
        asleep_ = true;
        if (onSleep) onSleep();
    }
    void wake() {
        asleep_ = false;
        if (onWake) onWake();
    }

private:
    std::atomic<bool> asleep_{false};
};
