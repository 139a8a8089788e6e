/*
 * Answers the introduction orchestration and the album session by passing each call on to the
 * delegate, its session or its services. Nothing is stored but the reference, so an answer is the
 * state at the moment of the call.
 */
#pragma once

#include "app/AlbumSession.h"
#include "app/AppDelegate.h"
#include "app/IntroHost.h"
#include "app/Popover.h"
#include "app/SessionHost.h"
#include "recommend/IRecommendService.h"

// The delegate as the introduction orchestration and the album session see it.
class AppDelegate::Host final : public IntroHost, public SessionHost {
public:
    // Only keeps the reference: the host is built before the session, so methods that read
    // session_ must not be called until the delegate has set it.
    explicit Host(AppDelegate& delegate) : d_(delegate) {}

    QString displayedKey() override { return d_.session_->displayedKey(); }
    QString displayedCoarse() override { return d_.session_->displayedCoarse(); }
    std::optional<TrackInfo> currentTrack() const override { return d_.session_->currentTrack(); }
    QString currentKey() const override { return d_.session_->currentKey(); }
    QString currentArtist() const override { return d_.session_->currentArtist(); }
    QString currentYear() const override { return d_.session_->currentYear(); }
    QString playerYearKey() const override { return d_.session_->playerYearKey(); }
    bool showingPauseRecommend() const override { return d_.session_->showingPauseRecommend(); }
    // Asked of the service directly, whatever is on display.
    std::optional<RecItem> currentRecommendation() override {
        return d_.services_.recommend.current();
    }
    bool popoverShown() const override { return d_.popover->isShown(); }
    void refreshPopoverIfShown() override { d_.refreshPopoverIfShown(); }
    void updateStatusItem() override { d_.updateStatusItem(); }
    void ensureIntroForDisplayed() override { d_.ensureIntroForDisplayed(); }

private:
    AppDelegate& d_;
};
