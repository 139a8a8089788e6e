/*
 * Feeds player reports to the session on a fake clock and checks when a pause turns into the
 * recommendation view and what takes it back. The tests go through pauseAtHalfASecond, which
 * leaves a paused track at 0.5 s, and then move the clock past the check at 3.6 s. The bundle id
 * chooses the path: for QQ Music the latch comes without a probe, while for Apple Music the
 * probe's answer decides and ten-second re-checks follow. What the session did is read from its
 * state, from lines in the log and from the number of probe calls.
 */
#include "TrackFixture.h"

namespace {

const QString qqMusic = QStringLiteral("com.tencent.QQMusicMac");
const QString latched = QStringLiteral("暂停满 3 秒，浮层切到偶遇好碟");
const QString notPaused = QStringLiteral("[状态] 适配器报暂停但 Music 实际在播，撤销切推荐");
const QString recheckFoundPlay = QStringLiteral("[状态] 复核发现 Music 在播，闩锁切回在播展示");
const QString recheckGiveUp =
    QStringLiteral("[状态] 暂停闩锁自愈已连续复核 60 次仍未恢复，放弃自愈");

// Launched at 0, the 3 s tick comes at 3, 6, 9...; a report at 0.5 keeps its 3.1 s check apart
// from the ticks.
class PauseTest : public TrackTest {
protected:
    // Tests set the probe's answer before anything is launched, so make() has to come first for
    // the fakes to exist. The helper also runs again after the launch, and then has to return the
    // probe already in use.
    FakeMusicProbe& music() {
        make();
        return *fakes->monitor->probe;
    }
    // The three answers are true for playing, false for paused and nullopt for a script that told
    // nothing, which the session treats as paused.
    void setMusic(std::optional<bool> playing) {
        std::lock_guard lock(music().mutex);
        music().running = true;
        music().playing = playing;
    }
    int probes() const {
        return fakes->log.count(QStringLiteral("MusicProbe.fetchMusicPlayingViaAppleScript"));
    }
    // The same title is reported playing and then paused, so the pause starts at 0.5 s and its
    // check falls due at 3.6 s. A probe answer that the check should see must be set before the
    // clock gets there.
    void pauseAtHalfASecond(const QString& bundleId) {
        launchForTracks();
        play(report(QStringLiteral("One"), QStringLiteral("Album"), true, std::nullopt, bundleId));
        clock->advance(0.5);
        play(report(QStringLiteral("One"), QStringLiteral("Album"), false, std::nullopt, bundleId));
    }
};

TEST_F(PauseTest, AnotherPlayerLatchesAtTheCheckAfterThreeSecondsWithoutAScript) {
    pauseAtHalfASecond(qqMusic);
    // The clock now stands at 3.5 s. The tick at 3 s saw a pause of only 2.5 s, so nothing has
    // latched yet; the next 0.1 s reaches the check.
    clock->advance(3.0);
    EXPECT_FALSE(session().showingPauseRecommend());
    clock->advance(0.1);

    EXPECT_TRUE(session().showingPauseRecommend());
    EXPECT_EQ(lineCount(latched), 1);
    EXPECT_EQ(probes(), 0);
    clock->advance(60);
    EXPECT_EQ(probes(), 0) << "no re-checks for other players";

    play(report(QStringLiteral("One"), QStringLiteral("Album"), true, std::nullopt, qqMusic));
    EXPECT_FALSE(session().showingPauseRecommend());
    EXPECT_FALSE(session().inspect().pausedSince);
}

TEST_F(PauseTest, APausedReportRestartsTheClockOnlyForAnotherTrack) {
    pauseAtHalfASecond(qqMusic);
    // The repeated report comes at 2.0 s and the clock then goes to 3.6 s. That is 3.1 s after the
    // first paused report but 1.6 s after the second, so a restarted clock would not have latched.
    clock->advance(1.5);
    play(report(QStringLiteral("One"), QStringLiteral("Album"), false, std::nullopt, qqMusic));
    clock->advance(1.6);
    EXPECT_TRUE(session().showingPauseRecommend()) << "the same track keeps its clock";

    play(report(QStringLiteral("Two"), QStringLiteral("Album"), true, std::nullopt, qqMusic));
    play(report(QStringLiteral("Two"), QStringLiteral("Album"), false, std::nullopt, qqMusic));
    // Two pauses at 3.6 s and Three at 4.6 s. At 7.1 s Two's pause would be 3.5 s old, but Three's
    // is 2.5 s old; 0.6 s later Three reaches 3.1 s and latches.
    clock->advance(1.0);
    play(report(QStringLiteral("Three"), QStringLiteral("Album"), false, std::nullopt, qqMusic));
    clock->advance(2.5);
    EXPECT_FALSE(session().showingPauseRecommend()) << "another title restarts it";
    clock->advance(0.6);
    EXPECT_TRUE(session().showingPauseRecommend());
}

TEST_F(PauseTest, MusicThatStillPlaysUndoesThePause) {
    setMusic(true);
    pauseAtHalfASecond(appleMusic);
    clock->advance(3.1);

    EXPECT_EQ(probes(), 1);
    EXPECT_EQ(lineCount(notPaused), 1);
    EXPECT_FALSE(session().showingPauseRecommend());
    EXPECT_TRUE(session().currentTrack()->playing);
    EXPECT_FALSE(session().inspect().pausedSince);
    // Undoing the pause also cleared pausedSince, so the ticks of the next 30 s have no pause to
    // latch on.
    clock->advance(30);
    EXPECT_EQ(lineCount(latched), 0);
}

TEST_F(PauseTest, MusicReallyPausedIsRecheckedEveryTenSecondsUntilItPlays) {
    setMusic(false);
    pauseAtHalfASecond(appleMusic);
    clock->advance(3.1);
    EXPECT_TRUE(session().showingPauseRecommend());
    EXPECT_EQ(probes(), 1);

    // The latch came at 3.6 s, so the first re-check is due at 13.6 s. This step stops at 13.5 s,
    // and the next 0.1 s triggers it.
    clock->advance(9.9);
    EXPECT_EQ(probes(), 1);
    clock->advance(0.1);
    EXPECT_EQ(probes(), 2);
    clock->advance(10);
    EXPECT_EQ(probes(), 3);

    // The re-check finds the track playing without a new report from the player, so the session
    // itself has to set playing, clear pausedSince and reset the attempt counter.
    setMusic(true);
    clock->advance(10);
    EXPECT_EQ(lineCount(recheckFoundPlay), 1);
    EXPECT_FALSE(session().showingPauseRecommend());
    EXPECT_TRUE(session().currentTrack()->playing);
    EXPECT_FALSE(session().inspect().pausedSince);
    EXPECT_EQ(session().inspect().pauseHealAttempts, 0);
}

TEST_F(PauseTest, RecheckingStopsAfterSixtyWithTheGiveUpLine) {
    setMusic(std::nullopt);
    pauseAtHalfASecond(appleMusic);
    clock->advance(3.1);
    ASSERT_TRUE(session().showingPauseRecommend()) << "no answer counts as paused";

    // These 59 re-checks stay below the limit. The sixtieth still asks the probe and then writes
    // the give-up line, which makes 61 probes with the one that latched.
    clock->advance(10.0 * 59);
    EXPECT_EQ(lineCount(recheckGiveUp), 0);
    clock->advance(10.0);
    EXPECT_EQ(probes(), 1 + 60);
    EXPECT_EQ(lineCount(recheckGiveUp), 1);
    // Twelve more intervals pass without a probe. Giving up ends the re-checks but leaves the
    // latch on.
    clock->advance(120);
    EXPECT_EQ(probes(), 1 + 60);
    EXPECT_TRUE(session().showingPauseRecommend());
}

TEST_F(PauseTest, AReportCancelsThePendingRecheck) {
    setMusic(false);
    pauseAtHalfASecond(appleMusic);
    clock->advance(3.1 + 10);
    ASSERT_EQ(probes(), 2);
    ASSERT_EQ(session().inspect().pauseHealAttempts, 2);

    // Even a report that repeats the same paused track resets the counter and cancels the re-check
    // due at 23.6 s; three would otherwise fit into the next 30 s.
    play(report(QStringLiteral("One"), QStringLiteral("Album"), false, std::nullopt, appleMusic));
    EXPECT_EQ(session().inspect().pauseHealAttempts, 0);
    clock->advance(30);
    EXPECT_EQ(probes(), 2);
}

TEST_F(PauseTest, AnAnswerForAnotherTitleIsDropped) {
    setMusic(true);
    {
        // The inner scope releases the mutex before the clock runs the check that uses the probe.
        std::lock_guard lock(music().mutex);
        music().delay = 2.0;
    }
    pauseAtHalfASecond(appleMusic);
    clock->advance(3.1);
    ASSERT_EQ(probes(), 1);
    // The probe asked about One at 3.6 s and answers at 5.6 s, when Two is current. Applying that
    // "playing" would wrongly end the pause of Two, whose own check is not due before 6.7 s.
    play(report(QStringLiteral("Two"), QStringLiteral("Album"), false, std::nullopt, appleMusic));
    clock->advance(2.0);
    EXPECT_EQ(lineCount(notPaused), 0);
    EXPECT_FALSE(session().currentTrack()->playing);
    EXPECT_TRUE(session().inspect().pausedSince);
}

TEST_F(PauseTest, LatchingWithThePopoverOpenShowsTheIdleView) {
    pauseAtHalfASecond(qqMusic);
    delegate->togglePopover();
    ASSERT_TRUE(delegate->view().popover.isShown());
    // Opening the popover may already have applied a state, so the count is taken here to prove
    // that the latch brought a further one.
    const size_t applied = fakes->popover->applied.size();

    clock->advance(3.1);
    ASSERT_GT(fakes->popover->applied.size(), applied);
    EXPECT_TRUE(fakes->popover->applied.back().isRecommend);
}

TEST_F(PauseTest, VanishingEndsTheLatch) {
    pauseAtHalfASecond(qqMusic);
    clock->advance(3.1);
    ASSERT_TRUE(session().showingPauseRecommend());
    play(std::nullopt);
    EXPECT_FALSE(session().showingPauseRecommend());
    EXPECT_FALSE(session().inspect().pausedSince);
    EXPECT_FALSE(session().currentTrack());
}

} // namespace
