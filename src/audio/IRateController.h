#pragma once

#include "base/Callback.h"
#include "core/TrackInfo.h"

// What the application delegate needs of the sample-rate matching.
class IRateController {
public:
    virtual ~IRateController() = default;

    // On the main queue, after the output device's nominal rate changed.
    Callback<void()> onDeviceRateChanged;

    // Starts or stops the log watcher as `rateControlEnabled` says.
    virtual void syncWatcherToSetting() = 0;
    // At quit: stops the watcher for good and undoes a mute held by a rate switch.
    virtual void restoreOnQuit() = 0;
    // Main thread, with each accepted report that is playing; returns without waiting.
    virtual void consider(const TrackInfo& track) = 0;
};
