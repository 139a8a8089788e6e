#pragma once

#include "app/AppDelegate.h"
#include "app/IntroHost.h"
#include "app/Popover.h"
#include "recommend/IRecommendService.h"

// The delegate as the introduction orchestration sees it.
class AppDelegate::Host final : public IntroHost {
public:
    explicit Host(AppDelegate& delegate) : d_(delegate) {}

    QString displayedKey() override { return d_.displayedKey(); }
    QString displayedCoarse() override { return d_.displayedCoarse(); }
    std::optional<TrackInfo> currentTrack() const override { return d_.currentTrack; }
    QString currentKey() const override { return d_.currentKey; }
    QString currentArtist() const override { return d_.currentArtist; }
    QString currentYear() const override { return d_.currentYear; }
    QString playerYearKey() const override { return d_.playerYearKey; }
    bool showingPauseRecommend() const override { return d_.showingPauseRecommend; }
    std::optional<RecItem> currentRecommendation() override {
        return d_.services_.recommend.current();
    }
    bool popoverShown() const override { return d_.popover->isShown(); }
    void refreshPopoverIfShown() override { d_.refreshPopoverIfShown(); }

private:
    AppDelegate& d_;
};
