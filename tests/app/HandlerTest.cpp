/*
 * Launches the app on fakes and fires the callbacks it hung on them (player, recommendations, hot
 * key, network health), then reads the outcome from a shared call log, the recorded introduction
 * requests and the delegate's view. A test calls launchAgain() first, as that is when the
 * callbacks are installed, and clears the log when launch calls must not count. Queued work and
 * timers move only with the virtual clock, so assertions follow settle() or advance(). Several
 * tests drop the delegate and fire again, to pin down which handlers still act without it and
 * which fall silent.
 */
#include "AppFixture.h"

#include "app/IntroOrchestrator.h"
#include "app/StatusItem.h"
#include "core/AppSettings.h"

#include <thread>

namespace {

// The error domain makes this a refusal by the gate rather than a failed request: the orchestrator
// then notes the introduction as owed.
CloudError gateRefusal() {
    return CloudError{{QStringLiteral("MurvaleIntroGate"), 1, QStringLiteral("网络退避中")}, {}};
}

TEST_F(AppTest, TrackHandlerTellsTheEqualiserWhatPlaysAlsoWhenTheDelegateIsGone) {
    launchAgain();
    log().clear();
    // Taken while the delegate lives, so that the same handler can be called after
    // delegate.reset().
    const auto onTrack = fakes->monitor->onTrack.function();

    onTrack(track(QStringLiteral("One")));
    EXPECT_EQ(session().currentTrack()->title, QStringLiteral("One"));
    onTrack(std::nullopt);
    // The session is checked for the missing track after 3 s of virtual time, not right after the
    // report.
    clock->advance(3.0);
    EXPECT_FALSE(session().currentTrack());

    delegate.reset();
    onTrack(std::nullopt);
    onTrack(track(QStringLiteral("Two"), false));

    // In order: One playing, no track, then without the delegate no track and Two paused. The last
    // two entries show that this call does not pass through the delegate.
    EXPECT_EQ(log().calls(QStringLiteral("ZarIzuzaService.")),
              (QStringList{QStringLiteral("ZarIzuzaService.notePlaybackState(true)"),
                           QStringLiteral("ZarIzuzaService.notePlaybackState(false)"),
                           QStringLiteral("ZarIzuzaService.notePlaybackState(false)"),
                           QStringLiteral("ZarIzuzaService.notePlaybackState(false)")}));
}

TEST_F(AppTest, OnlyPlayingReportsReachTheRateController) {
    launchAgain();
    log().clear();
    const auto onTrack = fakes->monitor->onTrack.function();
    onTrack(track(QStringLiteral("One")));
    onTrack(track(QStringLiteral("One"), false));
    onTrack(std::nullopt);
    onTrack(track(QStringLiteral("Two")));
    // Of the four reports the paused One and the missing track leave no entry; a pause does not
    // make the controller consider the same track again.
    EXPECT_EQ(log().calls(QStringLiteral("RateController.")),
              (QStringList{QStringLiteral("RateController.consider(One)"),
                           QStringLiteral("RateController.consider(Two)")}));
}

TEST_F(AppTest, RecoveryWithThePopoverClosedClearsTheOwedIntroductionWithoutARequest) {
    fakes->recommend.item = recommendation();
    launchAgain();
    // Open, close, and have the gate refuse the request meanwhile.
    delegate->togglePopover();
    ASSERT_EQ(fakes->intro.requests.size(), 1);
    delegate->togglePopover();
    ASSERT_FALSE(delegate->view().popover.isShown());
    // The fake holds the request until the test answers it, which lets the refusal arrive after
    // the popover has closed.
    fakes->intro.requests.front().completion(gateRefusal());
    clock->settle();
    ASSERT_TRUE(delegate->intro().introOwedByNetwork);

    fakes->health->noteSuccess();
    clock->settle();

    EXPECT_FALSE(delegate->intro().introOwedByNetwork);
    // Still the one request from the first opening: with nobody looking, recovery drops the debt
    // instead of paying it.
    EXPECT_EQ(fakes->intro.requests.size(), 1);

    // The next opening asks anyway.
    delegate->togglePopover();
    EXPECT_EQ(fakes->intro.requests.size(), 2);
}

TEST_F(AppTest, RecoveryWithThePopoverShownRequestsTheOwedIntroduction) {
    fakes->recommend.item = recommendation();
    launchAgain();
    delegate->togglePopover();
    // Two network failures hold requests back for 60 s; the retry after 30 s meets the gate.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Round one finds the request from the opening, round two the retry. A third is on record
        // after the loop although the 60 s back-off has 30 s left, so the fake does not ask the
        // gate and the test supplies the refusal itself.
        ASSERT_EQ(fakes->intro.requests.size(), attempt + 1);
        fakes->intro.requests.back().completion(CloudError{
            {QStringLiteral("MurvaleCloud"), -1009, QStringLiteral("网络似乎断开了")}, {}});
        clock->advance(30);
        // The update refreshes the popover, and that refresh asks for the introduction again; time
        // passing alone is not relied on.
        fakes->recommend.onUpdate();
    }
    ASSERT_EQ(fakes->intro.requests.size(), 3);
    fakes->intro.requests.back().completion(gateRefusal());
    clock->settle();
    ASSERT_TRUE(delegate->intro().introOwedByNetwork);
    ASSERT_EQ(fakes->intro.requests.size(), 3);

    // A success from another thread, as the cloud client reports it.
    std::thread([health = fakes->health] { health->noteSuccess(); }).join();
    // join() has ended the other thread, so what it queued is in place before settle() runs it
    // here.
    clock->settle();

    EXPECT_FALSE(delegate->intro().introOwedByNetwork);
    // The fourth request comes from the recovery itself: no update and no new opening happened in
    // between.
    ASSERT_EQ(fakes->intro.requests.size(), 4);
    EXPECT_EQ(fakes->intro.requests.back().album, QStringLiteral("Kind of Blue"));
    EXPECT_TRUE(fakes->intro.requests.back().existenceTrusted);
}

TEST_F(AppTest, IntroductionGateFollowsTheBackOffAndAllowsOnceTheDelegateIsGone) {
    launchAgain();
    // ASSERT, because the next line calls the gate and an unset one must end the test first.
    ASSERT_TRUE(fakes->intro.cloudGate);
    EXPECT_TRUE(fakes->intro.cloudGate());
    delegate.reset();
    EXPECT_TRUE(fakes->intro.cloudGate());
}

TEST_F(AppTest, ReopenOpensAClosedPopoverAndNeverClosesAnOpenOne) {
    launchAgain();
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(false));
    EXPECT_TRUE(delegate->view().popover.isShown());
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(true));
    EXPECT_TRUE(delegate->view().popover.isShown());
    // The log was not cleared after launch, so this single apply covers the launch and both reopen
    // calls; the second found the popover open and left it alone.
    EXPECT_EQ(log().count(QStringLiteral("PopoverViewController.apply")), 1);
}

TEST_F(AppTest, RefreshPushesToTheDisplayAlwaysAndToThePopoverOnlyWhenShown) {
    fakes->recommend.item = recommendation();
    launchAgain();
    log().clear();

    // Building the state asks other services too; only the popover and the display count here.
    auto shownCalls = [this] {
        // The two filtered lists are joined, popover calls first. A comparison therefore checks
        // the order within each group, not between popover and display.
        return log().calls(QStringLiteral("PopoverViewController.")) +
               log().calls(QStringLiteral("ScreenService."));
    };
    fakes->recommend.onUpdate();
    EXPECT_EQ(shownCalls(), QStringList{QStringLiteral(
                                "ScreenService.sync(miles davis|kind of blue|false|miles davis|"
                                "kind of blue)")});

    delegate->togglePopover();
    log().clear();
    fakes->taste.onTextUpdated();
    // The same kind of refresh as above, now with the popover open: one apply joins the one sync.
    // The log was cleared after opening, so the apply of the opening itself is not counted.
    EXPECT_EQ(shownCalls(),
              (QStringList{QStringLiteral("PopoverViewController.apply"),
                           QStringLiteral("ScreenService.sync(miles davis|kind of blue|false|"
                                          "miles davis|kind of blue)")}));
    EXPECT_EQ(fakes->popover->applied.back().album, QStringLiteral("Kind of Blue"));
    EXPECT_EQ(fakes->popover->maxTotalHeight, delegate->popoverHeightCap());
}

TEST_F(AppTest, HandlersDoNothingOnceTheDelegateIsGone) {
    launchAgain();
    delegate.reset();
    // Cleared after the reset, so that calls made while the delegate is torn down do not count as
    // handler calls.
    log().clear();

    fakes->recommend.onUpdate();
    fakes->notices.onChanged();
    fakes->hotKey.onPress();
    fakes->rateController.onDeviceRateChanged();
    fakes->screen.onSettleHoldStarted(QStringLiteral("key"));
    fakes->health->noteSuccess();
    // Needed for the claim of silence: a handler that merely queues its work would otherwise pass
    // unnoticed.
    clock->settle();

    EXPECT_TRUE(log().calls().isEmpty()) << log().calls().join(u'\n').toStdString();
}

TEST_F(AppTest, HotKeyAndStatusButtonToggleThePopover) {
    launchAgain();
    fakes->hotKey.onPress();
    EXPECT_TRUE(delegate->view().popover.isShown());
    delegate->view().statusItem->button()->action();
    EXPECT_FALSE(delegate->view().popover.isShown());
    // One call for the whole sequence of launch, opening and closing.
    EXPECT_EQ(log().count(QStringLiteral("PopoverViewController.clearHoverStates")), 1);
}

TEST_F(AppTest, QuitAndNoticeDismissFromThePopoverGoStraightToTheirServices) {
    launchAgain();
    // Both handlers are copied out before the delegate goes. Unlike those in
    // HandlersDoNothingOnceTheDelegateIsGone they must still work afterwards, so they may not
    // depend on it.
    const auto quit = fakes->popover->onQuit.function();
    const auto dismiss = fakes->popover->onNoticeDismiss.function();
    delegate.reset();
    log().clear();

    dismiss();
    quit();

    EXPECT_EQ(log().calls(), (QStringList{QStringLiteral("NoticeService.dismissCurrent"),
                                          QStringLiteral("AppShell.terminate")}));
}

} // namespace
