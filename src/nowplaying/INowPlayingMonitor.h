#pragma once

#include "base/Callback.h"
#include "core/TrackInfo.h"
#include "nowplaying/IMusicProbe.h"

#include <memory>
#include <optional>

// What the application delegate needs of the now-playing monitor it owns.
class INowPlayingMonitor {
public:
    virtual ~INowPlayingMonitor() = default;

    // Each new report, on the main queue; an empty one means nothing plays.
    Callback<void(const std::optional<TrackInfo>&)> onTrack;

    // Main queue.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Ends the current adapter process so that the normal relaunch starts a fresh one.
    virtual void restartAdapterStream() = 0;
    // Apple Music is polled because the adapter is not installed.
    virtual bool usingFallback() const = 0;
    // Held by background work, which may outlive the monitor.
    virtual std::shared_ptr<IMusicProbe> musicProbe() = 0;
};
