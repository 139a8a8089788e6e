#pragma once

// What the application delegate needs of the self-update.
class IUpdateService {
public:
    virtual ~IUpdateService() = default;
    // At launch: tidies up after an update that has been installed.
    virtual void bootHousekeeping() = 0;
    // Checks for an update when the last check is a day old.
    virtual void checkIfStale() = 0;
    // The same with an hour.
    virtual void checkOnPopoverOpen() = 0;
};
