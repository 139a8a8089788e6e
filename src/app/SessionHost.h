#pragma once

// What the album session needs of the window around it: the redraws its changes call for.
// Main thread.
class SessionHost {
public:
    virtual ~SessionHost() = default;

    virtual bool popoverShown() const = 0;
    virtual void refreshPopoverIfShown() = 0;
    virtual void updateStatusItem() = 0;
    // Asks for the introduction of the album on display, when it has none yet.
    virtual void ensureIntroForDisplayed() = 0;
};
