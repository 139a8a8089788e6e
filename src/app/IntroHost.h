#pragma once

#include "core/TrackInfo.h"
#include "recommend/RecItem.h"

#include <QString>

#include <optional>

// What the introduction orchestration reads of the delegate, and how it gets the popover
// redrawn. Main thread.
class IntroHost {
public:
    virtual ~IntroHost() = default;

    // The album key and the coarse key of the album on display.
    virtual QString displayedKey() = 0;
    virtual QString displayedCoarse() = 0;
    // The playing album, as the player reported it.
    virtual std::optional<TrackInfo> currentTrack() const = 0;
    virtual QString currentKey() const = 0;
    // The resolved artist of the playing album.
    virtual QString currentArtist() const = 0;
    virtual QString currentYear() const = 0;
    // The album key whose year came from the player itself.
    virtual QString playerYearKey() const = 0;
    virtual bool showingPauseRecommend() const = 0;
    virtual std::optional<RecItem> currentRecommendation() = 0;
    virtual bool popoverShown() const = 0;
    virtual void refreshPopoverIfShown() = 0;
};
