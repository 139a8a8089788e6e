#pragma once

// What the application delegate needs of the screen-saver installer.
class ISaverService {
public:
    virtual ~ISaverService() = default;
    // Returns at once; registers the screen saver in the background when needed.
    virtual void installIfNeeded() = 0;
};
