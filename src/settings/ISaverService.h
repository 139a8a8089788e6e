#pragma once

// What the application delegate and the settings routes need of the screen-saver installer.
class ISaverService {
public:
    virtual ~ISaverService() = default;
    // Returns at once; registers the screen saver in the background when needed.
    virtual void installIfNeeded() = 0;
    // Opens the screen saver's settings, or explains why there are none. Main thread.
    virtual void openSettings() = 0;
};
