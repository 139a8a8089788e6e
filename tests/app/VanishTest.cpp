/*
 * Checks what becomes of the current track once the adapter reports nothing, or sends a report
 * that does not count. The tests launch, play a track, send such a report and step the fake clock
 * through a 3 s wait, then read the outcome from status lines, call counts and the session.
 * Another player's track is confirmed gone when the wait ends. For a Music track whose switch is
 * on, the probe is asked first, and its answer keeps the track, asks again 5 s later, or confirms
 * the loss and starts a heal poll every 5 s that can bring a track back.
 */
#include "TrackFixture.h"

#include "core/AppSettings.h"

namespace {

// The text names One of Album, so it fits the loss of that track alone. Tests where another title
// could vanish filter on 确认消失 instead, a piece the withdrawal line below does not contain.
const QString confirmed = QStringLiteral("[状态] 当前曲目确认消失：《Album》One，切到推荐展示");
const QString contradiction =
    QStringLiteral("[状态] 适配器报曲目消失但 Music 实际在播，撤销消失确认");
const QString healGiveUp = QStringLiteral("[状态] 消失自愈已连续复核 120 次仍未恢复，放弃自愈");

// The number counts restarts within one episode, not since launch, so restart(1) can turn up again
// later.
QString restart(int n) {
    return QStringLiteral("[状态] 适配器误报消失持续，主动重启适配器自愈（本集第 %1 次）").arg(n);
}

class VanishTest : public TrackTest {
protected:
    // Calls make() first, so a test can prepare the probe before launchForTracks(). probes() has
    // no such call and needs the fakes to exist already.
    FakeMusicProbe& music() {
        make();
        return *fakes->monitor->probe;
    }
    // Both fields change under one lock, so a reader that takes the mutex never sees half of an
    // update. An empty `playing` means Music gives no answer, which is not the same as false, a
    // definite "not playing".
    void setMusic(bool running, std::optional<bool> playing) {
        std::lock_guard lock(music().mutex);
        music().running = running;
        music().playing = playing;
    }
    int probes() const {
        return fakes->log.count(QStringLiteral("MusicProbe.fetchMusicPlayingViaAppleScript"));
    }
    void playMusic(const QString& title = QStringLiteral("One"), bool playing = true) {
        play(report(title, QStringLiteral("Album"), playing, std::nullopt, appleMusic));
    }
};

// The test only checks switchedOff for null and then turns off the QQ switch, whatever the text
// says. A case for another player needs its own branch there.
struct RejectCase {
    const char* name;
    std::optional<TrackInfo> report;
    // The player whose switch the test turns off first.
    const char* switchedOff;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of RejectCase.
// A failure then prints the case's name.
void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

// Only builds a playing track. The rejection comes from the empty album or the switched-off
// player, and the heal test uses the same helper for a track that is accepted.
TrackInfo rejected(const QString& title, const QString& album, const QString& bundleId) {
    TrackInfo t;
    t.title = title;
    t.artist = QStringLiteral("Artist");
    t.album = album;
    t.bundleId = bundleId;
    t.playing = true;
    return t;
}

class Rejected : public VanishTest, public ::testing::WithParamInterface<RejectCase> {};

// However many such reports come, the playing track goes 3.0 s after the first, without asking
// Music when it is another player's.
TEST_P(Rejected, ReportsWhileATrackPlaysStartOneWaitOfThreeSeconds) {
    const RejectCase c = GetParam();
    if (c.switchedOff) AppSettings().setSrcQQ(false);
    launchForTracks();
    play(report(QStringLiteral("One"), QStringLiteral("Album")));

    // Reports at 0, 0.5, 1.0 and 1.5 s leave the clock at 2.0. Another 0.95 makes 2.95, still too
    // early, and the last 0.05 reaches 3.0. If each report restarted the wait, it would end at 4.5
    // instead.
    for (int i = 0; i < 4; ++i) {
        play(c.report);
        clock->advance(0.5);
    }
    EXPECT_TRUE(session().currentTrack());
    clock->advance(0.95);
    EXPECT_EQ(lineCount(confirmed), 0);
    clock->advance(0.05);

    EXPECT_EQ(lineCount(confirmed), 1);
    EXPECT_FALSE(session().currentTrack());
    EXPECT_TRUE(session().currentKey().isEmpty());
    EXPECT_TRUE(session().currentArtist().isEmpty());
    EXPECT_EQ(log().count(QStringLiteral("RecordStore.resetSession")), 1);
    EXPECT_EQ(probes(), 0);
    clock->advance(10);
    EXPECT_EQ(lineCount(confirmed), 1);
}

// The names become part of the test names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Vanish, Rejected,
    ::testing::Values(RejectCase{"nothing", std::nullopt, nullptr},
                      RejectCase{"titleWithoutAlbum",
                                 rejected(QStringLiteral("Title"), QString(),
                                          QStringLiteral("com.example.player")),
                                 nullptr},
                      RejectCase{"playerSwitchedOff",
                                 rejected(QStringLiteral("Title"), QStringLiteral("Album"),
                                          QStringLiteral("com.tencent.QQMusicMac")),
                                 "qq"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two arrives at 2.0 s, with one second of the wait left. The ten seconds after it show that the
// pending confirmation is cancelled and not merely postponed.
TEST_F(VanishTest, AnAcceptedReportWithinTheWaitKeepsTheTrack) {
    launchForTracks();
    play(report(QStringLiteral("One"), QStringLiteral("Album")));
    for (int i = 0; i < 4; ++i) {
        play(std::nullopt);
        clock->advance(0.5);
    }
    play(report(QStringLiteral("Two"), QStringLiteral("Album")));
    clock->advance(10);
    EXPECT_EQ(lines().filter(QStringLiteral("确认消失")), QStringList());
    EXPECT_EQ(session().currentTrack()->title, QStringLiteral("Two"));
}

TEST_F(VanishTest, APausedTrackGoesAtOnceAndNothingAfterNothingOnlyRedraws) {
    launchForTracks();
    play(report(QStringLiteral("One"), QStringLiteral("Album"), false));
    play(std::nullopt);
    EXPECT_EQ(lineCount(confirmed), 1);
    EXPECT_FALSE(session().currentTrack());
    EXPECT_FALSE(session().inspect().pausedSince);

    // Drops the confirmation logged above, so that the checks below speak for the second empty
    // report alone.
    log().clear();
    play(std::nullopt);
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_EQ(log().calls(QStringLiteral("ScreenService.sync")).size(), 1);
    EXPECT_EQ(log().count(QStringLiteral("RecordStore.resetSession")), 0);
}

TEST_F(VanishTest, MusicStillPlayingRestartsTheAdapterAfterTheSecondAndFourthAnswerOfAnEpisode) {
    setMusic(true, true);
    launchForTracks();
    playMusic();
    play(std::nullopt);

    // The wait, then an answer every 5 s: six answers.
    clock->advance(3.0 + 25.0);
    // The answers come at 3, 8, 13, 18, 23 and 28 s. Restarts follow those at 8 and 18 s, and the
    // sixth answer brings no third one.
    EXPECT_EQ(probes(), 6);
    EXPECT_EQ(lineCount(contradiction), 6);
    EXPECT_EQ(lines().filter(QStringLiteral("重启适配器")), (QStringList{restart(1), restart(2)}));
    EXPECT_EQ(log().count(QStringLiteral("NowPlayingMonitor.restartAdapterStream")), 2);
    EXPECT_EQ(session().currentTrack()->title, QStringLiteral("One"));
    EXPECT_EQ(lineCount(confirmed), 0);

    // A report ends the episode; the next vanish starts one with fresh counts.
    playMusic();
    play(std::nullopt);
    clock->advance(3.0 + 5.0);
    EXPECT_EQ(lines().filter(QStringLiteral("重启适配器")),
              (QStringList{restart(1), restart(2), restart(1)}));
}

TEST_F(VanishTest, MusicNotPlayingConfirmsAndThePollTakesTheTrackBackWhenItPlays) {
    setMusic(true, false);
    launchForTracks();
    playMusic();
    play(std::nullopt);
    clock->advance(3.0);
    EXPECT_EQ(lineCount(confirmed), 1);
    EXPECT_FALSE(session().currentTrack());

    clock->advance(10.0);
    EXPECT_EQ(probes(), 3) << "the answer, then a poll every 5 s";
    {
        // The inner scope frees the mutex before the clock moves on; a probe call that locks it
        // would otherwise block.
        std::lock_guard lock(music().mutex);
        music().playing = true;
        music().track = rejected(QStringLiteral("Back"), QStringLiteral("Album B"), appleMusic);
    }
    clock->advance(5.0);

    EXPECT_EQ(
        lineCount(QStringLiteral("[状态] 消失自愈：Music 在播，已恢复当前曲目《Album B》Back")), 1);
    ASSERT_TRUE(session().currentTrack());
    EXPECT_EQ(session().currentTrack()->title, QStringLiteral("Back"));
    clock->advance(60.0);
    EXPECT_EQ(probes(), 4) << "the heal run ended with the track";
}

TEST_F(VanishTest, TheHealGivesUpAfter120Attempts) {
    setMusic(true, false);
    launchForTracks();
    playMusic();
    play(std::nullopt);
    clock->advance(3.0);

    // After the answer at 3 s, 119 polls leave one attempt unused. The next 5 s spend it, which
    // makes 1 + 120 probes.
    clock->advance(5.0 * 119);
    EXPECT_EQ(lineCount(healGiveUp), 0);
    clock->advance(5.0);
    EXPECT_EQ(probes(), 1 + 120);
    EXPECT_EQ(lineCount(healGiveUp), 1);
    clock->advance(60.0);
    EXPECT_EQ(probes(), 1 + 120);
    EXPECT_EQ(lineCount(healGiveUp), 1);
}

TEST_F(VanishTest, TheHealEndsQuietlyOnceMusicQuits) {
    setMusic(true, false);
    launchForTracks();
    playMusic();
    play(std::nullopt);
    clock->advance(3.0);
    setMusic(false, std::nullopt);

    clock->advance(60.0);
    // The one question is the answer at 3 s. The poll at 8 s first looks whether Music runs, and
    // that single look ends the run without a recovery or give-up line.
    EXPECT_EQ(probes(), 1);
    EXPECT_EQ(log().count(QStringLiteral("MusicProbe.musicRunning")), 1);
    EXPECT_EQ(lines().filter(QStringLiteral("自愈")), QStringList());
}

struct SilentCase {
    const char* name;
    bool running;
    bool confirmedAtOnce;
};

class SilentMusic : public VanishTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentMusic, NoAnswerConfirmsWhenMusicIsGoneAndAsksAgainWhileItRuns) {
    const SilentCase c = GetParam();
    setMusic(c.running, std::nullopt);
    launchForTracks();
    playMusic();
    play(std::nullopt);
    clock->advance(3.0);
    EXPECT_EQ(lineCount(confirmed), c.confirmedAtOnce ? 1 : 0);
    clock->advance(5.0);
    EXPECT_EQ(probes(), c.confirmedAtOnce ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Vanish, SilentMusic,
                         ::testing::Values(SilentCase{"musicRunning", true, false},
                                           SilentCase{"musicGone", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The question goes out at 3 s and its answer is due at 5 s, but Two starts at 4 s. Applied to the
// new track, the late "not playing" would remove it. The further 30 s show that no repeat question
// or heal poll was left behind.
TEST_F(VanishTest, AnAnswerAfterTheTitleChangedIsDropped) {
    setMusic(true, false);
    {
        std::lock_guard lock(music().mutex);
        music().delay = 2.0;
    }
    launchForTracks();
    playMusic();
    play(std::nullopt);
    clock->advance(3.0);
    ASSERT_EQ(probes(), 1);
    clock->advance(1.0);
    playMusic(QStringLiteral("Two"));
    clock->advance(1.0);

    EXPECT_EQ(lines().filter(QStringLiteral("确认消失")), QStringList());
    EXPECT_EQ(session().currentTrack()->title, QStringLiteral("Two"));
    clock->advance(30.0);
    EXPECT_EQ(probes(), 1);
}

TEST_F(VanishTest, MusicWithItsSwitchTurnedOffIsNotAsked) {
    setMusic(true, true);
    launchForTracks();
    playMusic();
    // Turned off only after the track was accepted, so the vanish itself is what meets the closed
    // switch.
    AppSettings().setSrcMusic(false);
    play(std::nullopt);
    clock->advance(3.0);
    EXPECT_EQ(lineCount(confirmed), 1);
    EXPECT_EQ(probes(), 0);
}

} // namespace
