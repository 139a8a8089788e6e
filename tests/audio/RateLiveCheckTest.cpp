/*
 * Checks what the rate controller does to the output device on the later tracks of an album and
 * after the default device changes. The first track either settles a baseline rate or leaves it
 * open. A settled album only goes up, with a pause and a restart, while an open one is switched
 * directly and playback is left alone. A changed device leads to a delayed recheck that may also
 * go down and resumes in place. Tracks share one controller, so the order of plays matters.
 */
#include "RateScenario.h"

namespace {

using RateLiveCheck = RateScenario;

const std::vector<int> upTo96k = {44100, 48000, 88200, 96000};

TEST_F(RateLiveCheck, ASettledAlbumOnlyEverGoesUp) {
    // With refuses the device fails the setting of its rate; playback must then go on from where
    // it was paused, hence resume and not restart.
    enum Device { plain, refuses };
    const struct {
        const char* what;
        std::vector<int> rates;
        int deviceRate;
        Device device;
        int trackRate;
        // Where the device ends up. For a track above its range that is the highest rate it
        // offers: 96000 on a device with 44100 and 48000 gives 48000.
        int rateAfter;
        QStringList commands;
        QStringList lines;
    } cases[] = {
        {"lower track: left alone",
         upTo96k,
         96000,
         plain,
         44100,
         96000,
         {},
         {"[码率] 直问命中：44100 Hz（本地）",
          "[码率] Artist《Album》Two：边播边查实测 44100 Hz（设备现 96000 Hz），只升不降、不动"}},
        {"higher track: raised and restarted",
         upTo96k,
         44100,
         plain,
         96000,
         96000,
         {"pause", "restart"},
         {"[码率] 直问命中：96000 Hz（本地）",
          "[码率] 边播边查：已切到 96000 Hz，落定等待 1.0 秒后重播（第 170 条）",
          "[码率] Artist《Album》Two：边播边查实测 96000 Hz（设备原 44100 Hz），已升档、归零重播"}},
        {"higher than the device: clamped",
         {44100, 48000},
         44100,
         plain,
         96000,
         48000,
         {"pause", "restart"},
         {"[码率] 直问命中：96000 Hz（本地）",
          "[码率] Artist《Album》Two：边播边查查出 96000 Hz 超出设备可达范围，退切 48000 Hz（第 "
          "333 条）",
          "[码率] 边播边查：已切到 48000 Hz，落定等待 1.0 秒后重播（第 170 条）",
          "[码率] Artist《Album》Two：边播边查实测 96000 Hz（设备原 44100 Hz），已升档、归零重播"}},
        {"clamped to where it is",
         {44100},
         44100,
         plain,
         96000,
         44100,
         {},
         {"[码率] 直问命中：96000 Hz（本地）",
          "[码率] Artist《Album》Two：边播边查查出 96000 Hz 超出设备可达范围，退切 44100 Hz（第 "
          "333 条）",
          "[码率] Artist《Album》Two：边播边查实测 96000 Hz（设备现 44100 "
          "Hz），退切后不高于现档，只升不降、不动"}},
        {"refused",
         upTo96k,
         44100,
         refuses,
         96000,
         44100,
         {"pause", "resume"},
         {"[码率] 直问命中：96000 Hz（本地）", "[码率] 边播边查：设备拒绝切换到 96000 Hz，未切率",
          "[码率] Artist《Album》Two：边播边查实测 96000 Hz（设备原 44100 "
          "Hz），未切成、按现码率续播"}},
    };
    for (const auto& c : cases) {
        freshController();
        // The album's first track settles the baseline at 44100.
        useDevice(upTo96k, 44100);
        playLocal(track("One"), 44100);
        advanceTo(elapsed() + 3);
        const AudioObjectID id = useDevice(c.rates, c.deviceRate, "Phones");
        if (c.device == refuses) hal->fail(id, AudioSelectors::nominalSampleRate, FakeHal::Op::set);
        reset();
        playLocal(track("Two"), c.trackRate);
        advanceTo(elapsed() + 3);
        EXPECT_EQ(lines(), c.lines) << c.what;
        EXPECT_EQ(music.commands(), c.commands) << c.what;
        EXPECT_EQ(hal->rate(id), c.rateAfter) << c.what;
        // One notification for a real change and none otherwise: the 96000 track capped to the
        // 44100 already in use and the refused switch both count 0.
        EXPECT_EQ(notified, c.rateAfter != c.deviceRate ? 1 : 0) << c.what;
        EXPECT_EQ(hal->mute(id), 0u) << c.what;
    }
}

TEST_F(RateLiveCheck, AnUnsettledBaselineIsSwitchedDirectlyAndSettledAtTheThirdFailure) {
    // An undecided dance counts no failure. (The device cannot mute: one pass only.)
    hal->setMute(dac, std::nullopt);
    hal->setVolume(dac, std::nullopt);
    // The failure stays in force from One to Four, until clearFailures().
    hal->fail(dac, AudioSelectors::nominalSampleRate, FakeHal::Op::set);
    play(track("One"));
    advanceTo(6);
    EXPECT_EQ(
        lines().mid(lines().size() - 2),
        (QStringList{"[码率] Artist《Album》One：4 秒内未定案，按设备现码率 44100 Hz 续播",
                     "[码率] 本专辑基线未定案：后续曲目边播边查定案即按基线直切（第 343 条）"}));

    const QString tracks[] = {"Two", "Three", "Four"};
    // Attempts are counted across the tracks of the album, one for each track: after 1 and 2 the
    // baseline stays open, and the third settles it although the device still reads back 44100.
    const QString expected[] = {
        "[码率] Artist《Album》Two：基线定案 96000 Hz，直切 96000 Hz 未落定（读回 44100 Hz），"
        "基线暂不定案，下一首再试（已试 1 次，第 343 条回修）",
        "[码率] Artist《Album》Three：基线定案 96000 Hz，直切 96000 Hz 未落定（读回 44100 Hz），"
        "基线暂不定案，下一首再试（已试 2 次，第 343 条回修）",
        "[码率] Artist《Album》Four：基线定案 96000 Hz，直切 96000 Hz 第 3 次仍未落定（读回 44100 "
        "Hz），"
        "基线就此定案、不再重试（第 343 条回修）",
    };
    for (int i = 0; i < 3; ++i) {
        reset();
        playLocal(track(tracks[i]), 96000);
        advanceTo(elapsed() + 3);
        EXPECT_EQ(lines().last(), expected[i]);
        // No pause, no mute, no restart.
        EXPECT_TRUE(music.commands().isEmpty());
    }
    // Settled now: the next track goes up with a pause and a restart.
    hal->clearFailures();
    reset();
    // 48000 is below the 96000 that Four settled on, yet it is a step up: the comparison is with
    // the device, still at 44100 after the failed switches.
    playLocal(track("Five"), 48000);
    advanceTo(elapsed() + 3);
    EXPECT_EQ(
        lines().last(),
        "[码率] Artist《Album》Five：边播边查实测 48000 Hz（设备原 44100 Hz），已升档、归零重播");
    EXPECT_EQ(music.commands(), (QStringList{"pause", "restart"}));
}

TEST_F(RateLiveCheck, ADirectSwitchThatTakesSettlesTheBaseline) {
    hal->setMute(dac, std::nullopt);
    hal->setVolume(dac, std::nullopt);
    play(track("One"));
    advanceTo(6);
    reset();
    playLocal(track("Two"), 96000);
    advanceTo(elapsed() + 3);
    EXPECT_EQ(lines(),
              (QStringList{"[码率] 直问命中：96000 Hz（本地）",
                           "[码率] Artist《Album》Two：基线定案 96000 Hz，已直切到 96000 Hz"
                           "（设备原 44100 Hz），不暂停不归零（第 343 条）"}));
    EXPECT_TRUE(music.commands().isEmpty());
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(hal->rate(dac), 96000);

    // Equal rates settle it as well; a decision that never comes changes nothing.
    freshController();
    const AudioObjectID plainDac = useDevice(upTo96k, 48000);
    hal->setMute(plainDac, std::nullopt);
    hal->setVolume(plainDac, std::nullopt);
    play(track("One", "Second Album"));
    advanceTo(elapsed() + 6);
    reset();
    // Two cannot be decided either, so the baseline stays open and Three can still settle it. Its
    // 48000 equals the device's rate, so that needs no switch.
    play(track("Two", "Second Album"));
    advanceTo(elapsed() + 6);
    EXPECT_EQ(lines().last(), "[码率] Artist《Second Album》Two：边播边查未定案，不动");
    playLocal(track("Three", "Second Album"), 48000);
    advanceTo(elapsed() + 3);
    EXPECT_EQ(lines().last(), "[码率] Artist《Second Album》Three：边播边查定案 48000 Hz 即基线，"
                              "与设备现档相同，不动（第 343 条）");
}

// Gives each test a mounted device listener, a track already matched at 44100 and empty records.
// The clock then stands at 3 s, and the absolute times in the tests count on from there.
class RateDeviceRecheck : public RateScenario {
protected:
    void SetUp() override {
        RateScenario::SetUp();
        controller->syncWatcherToSetting();
        playLocal(track("Song"), 44100);
        advanceTo(3);
        reset();
    }
};

TEST_F(RateDeviceRecheck, AfterTheOutputDeviceChangesTheTrackIsMatchedAgainAndResumed) {
    // The song is 44100 and the new device runs at 48000: unlike the live check of a settled
    // album, the recheck lowers the rate to match.
    const AudioObjectID phones = useDevice(upTo96k, 48000, "Phones");
    advanceTo(3.9);
    EXPECT_EQ(lines(), QStringList{"[码率] 输出设备已变更，当前歌曲待补查（第 336 条）"});
    EXPECT_EQ(hal->rate(phones), 48000);
    advanceTo(6);
    EXPECT_EQ(lines(),
              (QStringList{
                  "[码率] 输出设备已变更，当前歌曲待补查（第 336 条）",
                  "[码率] 输出设备变更后补查：Artist《Album》Song（第 336 条）",
                  "[码率] 直问命中：44100 Hz（本地）",
                  "[码率] 设备变更补查：已切到 44100 Hz，落定等待 1.0 秒后续播（第 170 条）",
                  "[码率] Artist《Album》Song：设备变更补查实测 44100 Hz（设备原 48000 Hz），"
                  "已对档、从暂停处续播",
              }));
    // Resumed where it was paused, never restarted.
    EXPECT_EQ(music.commands(), (QStringList{"pause", "resume"}));
    EXPECT_EQ(hal->rate(phones), 44100);
    EXPECT_EQ(notified, 1);
}

TEST_F(RateDeviceRecheck, OnlyTheLastOfTwoQuickChangesActs) {
    useDevice(upTo96k, 48000, "Phones");
    clock->advance(0.5);
    // This change comes at 3.5 s, before the recheck for the first one is due, and takes its
    // place: two notes, one recheck, judged against Speakers, which already runs at 44100.
    useDevice(upTo96k, 44100, "Speakers");
    advanceTo(8);
    EXPECT_EQ(lines(),
              (QStringList{
                  "[码率] 输出设备已变更，当前歌曲待补查（第 336 条）",
                  "[码率] 输出设备已变更，当前歌曲待补查（第 336 条）",
                  "[码率] 输出设备变更后补查：Artist《Album》Song（第 336 条）",
                  "[码率] 直问命中：44100 Hz（本地）",
                  "[码率] Artist《Album》Song：设备变更补查实测 44100 Hz（设备现 44100 Hz），"
                  "已对档、不动",
              }));
    EXPECT_TRUE(music.commands().isEmpty());
}

TEST_F(RateDeviceRecheck, AChangeWhilePausedIsOnlyNoted) {
    // Music alone is paused and the controller gets no report of it. It finds out by asking, which
    // is the single playbackSnapshot in the journal.
    music.change([](FakeMusic::State& s) { s.state = QStringLiteral("paused"); });
    useDevice(upTo96k, 48000, "Phones");
    advanceTo(8);
    EXPECT_EQ(lines(),
              QStringList{"[码率] 输出设备已变更，但当前未在播放，不登记补查（第 456 条）"});
    EXPECT_EQ(music.journal(), QStringList{"playbackSnapshot"});
}

TEST_F(RateDeviceRecheck, TheListenerIsTriedAgainAfterAFailureAndRemovedWhenSwitchedOff) {
    freshController();
    hal->fail(AudioObjects::system, AudioSelectors::defaultOutputDevice, FakeHal::Op::addListener,
              -1, 1);
    // Counted after the controller was replaced, because the one from SetUp had mounted a listener
    // too.
    const int before = hal->listenerCount();
    controller->syncWatcherToSetting();
    EXPECT_EQ(
        lines(),
        QStringList{"[码率] 输出设备监听挂载失败（状态 -1），设备变更后不自动补查（第 336 条）"});
    EXPECT_EQ(hal->listenerCount(), before);
    controller->syncWatcherToSetting();
    controller->syncWatcherToSetting();
    EXPECT_EQ(hal->listenerCount(), before + 1);
    // A temporary AppSettings is enough: it writes to the store that the controller's own instance
    // reads.
    AppSettings().setRateControlEnabled(false);
    controller->syncWatcherToSetting();
    EXPECT_EQ(hal->listenerCount(), before);
    AppSettings().setRateControlEnabled(true);
}

} // namespace
