/*
 * Runs the rate control against a fake audio device, a fake player, a fed log and a virtual clock.
 * On a new track the controller mutes the output, learns the track's rate from the player or from
 * log lines, pauses, sets the device rate, lets it settle, then restarts the track and unmutes.
 * Tests play a track, move the clock and compare player commands, device state, notifications and
 * written lines. The table tests take a fresh controller and a reset before each case plays, since
 * their expectations are counted per case.
 */
#include "RateScenario.h"

namespace {

using RateDance = RateScenario;

// The rate comes from the log here. The start line arrives at 0.125 s and is acted on 0.7 s later,
// at 0.825: at 0.8 the device still runs at 44100, by 1.0 it is at 96000. One settle second after
// the switch, between 1.85 and 2.0, come the restart and the unmute.
TEST_F(RateDance, SwitchesTheFirstTrackOfAnAlbumMutedAndRestartsIt) {
    play(track("Song"));
    EXPECT_EQ(hal->mute(dac), 1u);
    // The stored record marks a mute still to be undone, so that the next start can lift it if
    // this run cannot. It appears with the mute and goes with the unmute.
    EXPECT_TRUE(pendingRecord());
    clock->advance(0.125);
    log.line(startLine("0x1a", 96000));
    advanceTo(0.8);
    // Seen again 0.7 s later, the lossless start line decides.
    EXPECT_EQ(hal->rate(dac), 44100);
    advanceTo(1.0);
    EXPECT_EQ(hal->rate(dac), 96000);
    EXPECT_EQ(music.commands(), QStringList{"pause"});
    // The settle second, then the restart and the unmute.
    advanceTo(1.85);
    EXPECT_EQ(hal->mute(dac), 1u);
    advanceTo(2.0);
    EXPECT_EQ(hal->mute(dac), 0u);
    EXPECT_FALSE(pendingRecord());
    EXPECT_EQ(music.commands(), (QStringList{"pause", "restart"}));
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(lines(), (QStringList{
                           "[静音] 方式＝设备静音属性，设备＝DAC，回读验证＝通过（第 341 条）",
                           "[码率] AudioGroup 本曲计数 [96000: 1]（被选中档会被反复点名）",
                           "[码率] 身份诊断（第 433 条）：认作 0x1a；开播标记 0x1a@" +
                               markTime(0.125) + "（当代）；点名标记 无",
                           "[码率] 开播行真值定案：96000 Hz（本曲起播亲报，不再数票，第 429 条）",
                           "[码率] 已切到 96000 Hz，落定等待 1.0 秒后重播（第 170 条）",
                           "[码率] Artist《Album》Song：码率 96000 Hz（设备原 44100 Hz），已预切",
                       }));

    // Nine seconds on, the player is past the opening: nothing to note.
    music.change([](FakeMusic::State& s) { s.position = QStringLiteral("8,5"); });
    clearLines();
    advanceTo(20);
    EXPECT_TRUE(lines().isEmpty()) << lines().join(u'\n').toStdString();
}

const QString mutedLine = "[静音] 方式＝设备静音属性，设备＝DAC，回读验证＝通过（第 341 条）";
const QStringList unmutedLines = {
    "[码率] 设备静音失败（属性不支持），检测期间开头可能漏一点声音",
    "[静音] 方式＝无（静音失败），设备＝DAC，回读验证＝未通过（第 341 条）"};

// A muted track is restarted even when the rate already fits, since its opening was silenced;
// without a mute nothing was lost and the player is left alone. A rate the device lacks falls back
// to one it has, as 192000 does to 96000. A refused or unconfirmed switch, or a fallback equal to
// the current rate, still ends in a restart. With no output device the track is resumed where it
// stood.
TEST_F(RateDance, EndsAsTheDeviceAndTheMuteAllow) {
    enum Device { plain, noMute, refuses, neverConfirms, preMuted, none };
    const struct {
        const char* what;
        std::vector<int> rates;
        int deviceRate;
        Device device;
        int trackRate;
        int rateAfter;
        QStringList commands;
        QStringList lines;
    } cases[] = {
        {"already at the rate, no mute: no pause",
         {44100, 48000},
         44100,
         noMute,
         44100,
         44100,
         {},
         unmutedLines +
             QStringList{"[码率] 直问命中：44100 Hz（本地）",
                         "[码率] Artist《Album》Song：码率 44100 Hz（设备原 44100 Hz），无需切换"}},
        {"already at the rate, muted: restarted",
         {44100, 48000},
         44100,
         plain,
         44100,
         44100,
         {"pause", "restart"},
         {mutedLine, "[码率] 直问命中：44100 Hz（本地）",
          "[码率] Artist《Album》Song：码率 44100 Hz（设备原 44100 Hz），无需切换"}},
        {"above the device: clamped",
         {44100, 48000, 88200, 96000},
         44100,
         plain,
         192000,
         96000,
         {"pause", "restart"},
         {mutedLine, "[码率] 直问命中：192000 Hz（本地）",
          "[码率] 查出 192000 Hz 超出设备可达范围，退切 96000 Hz（第 333 条）",
          "[码率] 已切到 96000 Hz，落定等待 1.0 秒后重播（第 170 条）",
          "[码率] Artist《Album》Song：码率 192000 Hz（设备原 44100 Hz），已预切"}},
        {"below the device, refused",
         {48000, 96000},
         48000,
         refuses,
         44100,
         48000,
         {"pause", "restart"},
         {mutedLine, "[码率] 直问命中：44100 Hz（本地）", "[码率] 设备拒绝切换到 44100 Hz，未切率",
          "[码率] Artist《Album》Song：码率 44100 Hz（设备原 48000 Hz），未切成、归零重播"}},
        {"clamped onto the rate it has",
         {44100, 48000},
         48000,
         plain,
         96000,
         48000,
         {"pause", "restart"},
         {mutedLine, "[码率] 直问命中：96000 Hz（本地）",
          "[码率] 查出 96000 Hz 超出设备可达范围，退切 48000 Hz（第 333 条）",
          "[码率] Artist《Album》Song：码率 96000 Hz（设备原 48000 Hz），未切成、归零重播"}},
        {"never confirmed",
         {44100, 96000},
         44100,
         neverConfirms,
         96000,
         44100,
         {"pause", "restart"},
         {mutedLine, "[码率] 直问命中：96000 Hz（本地）",
          "[码率] 请求切到 96000 Hz，读回仍是 44100 Hz、未确认落定（第 247 条）",
          "[码率] Artist《Album》Song：码率 96000 Hz（设备原 44100 Hz），未切成、归零重播"}},
        {"muted by the user already",
         {44100, 96000},
         44100,
         preMuted,
         96000,
         96000,
         {"pause", "restart"},
         {"[静音] 方式＝设备本已静音，设备＝DAC，回读验证＝通过（第 341 条）",
          "[码率] 直问命中：96000 Hz（本地）",
          "[码率] 已切到 96000 Hz，落定等待 1.0 秒后重播（第 170 条）",
          "[码率] Artist《Album》Song：码率 96000 Hz（设备原 44100 Hz），已预切"}},
        {"no output device",
         {44100},
         44100,
         none,
         96000,
         44100,
         {"pause", "resume"},
         {"[码率] 设备静音失败（属性不支持），检测期间开头可能漏一点声音",
          "[静音] 方式＝无（静音失败），设备＝未知设备，回读验证＝未通过（第 341 条）",
          "[码率] 直问命中：96000 Hz（本地）",
          "[码率] 未找到默认输出设备，未切率 96000 Hz；按现码率续播",
          "[码率] Artist《Album》Song：码率 96000 Hz（设备原 0 Hz），未切成、按现码率续播"}},
    };
    for (const auto& c : cases) {
        freshController();
        const AudioObjectID id = useDevice(c.rates, c.deviceRate);
        if (c.device == noMute) {
            hal->setMute(id, std::nullopt);
            hal->setVolume(id, std::nullopt);
        }
        if (c.device == refuses) hal->fail(id, AudioSelectors::nominalSampleRate, FakeHal::Op::set);
        // A latency of -1 accepts the write but never shows the new rate on reading back, unlike
        // the refusal above, where the write itself fails.
        if (c.device == neverConfirms) hal->setRateLatency(id, -1);
        if (c.device == preMuted) hal->setMute(id, 1);
        if (c.device == none) hal->setDefaultDevice(AudioObjects::none);
        reset();
        playLocal(track("Song"), c.trackRate);
        // Five seconds cover the slowest row, 1.2 s of polling plus 1 s of settling, yet stay
        // short of the stall probe 9 s after the restart, which could add a line.
        advanceTo(elapsed() + 5);
        EXPECT_EQ(lines(), c.lines) << c.what;
        EXPECT_EQ(music.commands(), c.commands) << c.what;
        EXPECT_EQ(hal->rate(id), c.rateAfter) << c.what;
        EXPECT_EQ(notified, 1) << c.what;
        EXPECT_FALSE(pendingRecord()) << c.what;
        if (c.device == plain || c.device == refuses || c.device == neverConfirms) {
            EXPECT_EQ(hal->mute(id), 0u) << c.what;
        }
        if (c.device == preMuted) {
            EXPECT_EQ(hal->mute(id), 1u) << c.what;
        }
        // Past any stall probe, before the next case.
        advanceTo(elapsed() + 10);
    }
}

// The device is read every 0.1 s for at most 1.2 s after the write, and the player waits a
// settle second after a confirmed switch and after one that never showed.
TEST_F(RateDance, WaitsForTheDeviceAtMostOnePointTwoSecondsThenOneSecondMore) {
    // With 0.55 the polls up to 0.5 s still see 44100 and the one at 0.6 sees 96000; the settle
    // second makes 1.6. With -1 the polling runs out at 1.2, which makes 2.2.
    const struct {
        double latency;
        double restartAt;
    } cases[] = {{0.55, 1.6}, {-1, 2.2}};
    for (const auto& c : cases) {
        freshController();
        const AudioObjectID id = useDevice({44100, 96000}, 44100);
        hal->setRateLatency(id, c.latency);
        reset();
        const double start = elapsed();
        playLocal(track("Song"), 96000);
        advanceTo(start + c.restartAt - 0.05);
        EXPECT_EQ(music.commands(), QStringList{"pause"}) << c.latency;
        // One poll late at most: sums of tenths are not exact.
        advanceTo(start + c.restartAt + 0.15);
        EXPECT_EQ(music.commands(), (QStringList{"pause", "restart"})) << c.latency;
        advanceTo(elapsed() + 12);
    }
}

TEST_F(RateDance, NotesAPlayerThatSeemsStuckNineSecondsAfterTheSwitch) {
    playLocal(track("Song"), 96000);
    EXPECT_EQ(hal->rate(dac), 96000);
    // Switched at once; restarted after the settle second; the probe looks 9 s after that.
    advanceTo(1.5);
    EXPECT_EQ(music.commands(), (QStringList{"pause", "restart"}));
    music.change([](FakeMusic::State& s) { s.position = QStringLiteral("1,2"); });
    clearLines();
    // The probe is due at 10.0: switched at 0, settled at 1.0, then 9 s more. The checks at 9.9
    // and 10.1 enclose it.
    advanceTo(9.9);
    EXPECT_TRUE(lines().isEmpty());
    advanceTo(10.1);
    EXPECT_EQ(
        lines(),
        QStringList{"[码率] 切后 9 秒，《Song》播放位置仍约 1.2 秒，疑似停滞（仅记录，不干预）"});
    EXPECT_EQ(music.journal().count("playbackSnapshot"), 1);
}

// Nothing identifies the track, and one unnamed vote for 96000 does not win, so the first pass
// ends undecided. The track is paused, restarted and listened to again with an empty count, which
// is why no vote line follows the restart. The second pass is not handed back: it settles on
// 44100, the rate the device has, and ends with the pause and restart due to a muted track.
TEST_F(RateDance, AnUndecidedFirstPassRestartsTheTrackAndLooksAgainFromThere) {
    play(track("Song"));
    clock->advance(1);
    // An unnamed vote before the restart does not count for the second pass.
    log.line(voteLine(96000));
    advanceTo(12);
    EXPECT_EQ(music.commands(), (QStringList{"pause", "restart", "pause", "restart"}));
    EXPECT_EQ(lines(),
              (QStringList{
                  mutedLine, "[码率] AudioGroup 本曲计数 [96000: 1]（被选中档会被反复点名）",
                  "[码率] 身份诊断（第 433 条）：认作 未认出本首；开播标记 无；点名标记 无",
                  "[码率] 到点未定案：未认出本首、无名票无赢家，第一遍交回重来（第 436 条）",
                  "[码率] 第一遍没定案：暂停、从头重播，再查一遍（第 436 条）",
                  "[码率] 身份诊断（第 433 条）：认作 未认出本首；开播标记 无；点名标记 无",
                  "[码率] 到点未定案：未认出本首、无名票无赢家，兜底定案 44100 Hz（第 428 条修订）",
                  "[码率] Artist《Album》Song：码率 44100 Hz（设备原 44100 Hz），无需切换"}));
    EXPECT_EQ(hal->mute(dac), 0u);
    EXPECT_EQ(notified, 1);
}

TEST_F(RateDance, GivesUpWhenTheTrackOrTheSettingChangesOnTheWay) {
    // The field when names the script during which the change happens; skip puts another title in
    // the player, otherwise the setting is turned off. Before the pause there is nothing to undo,
    // so no command is expected. After it the controller must send resume, or the player would
    // stay halted. The last row is not local, so its pause is the one that leads to a second pass.
    const struct {
        const char* what;
        const char* when;
        bool skip;
        bool local;
        QStringList commands;
        QString line;
    } cases[] = {
        {"skipped during detection",
         "currentTitle",
         true,
         true,
         {},
         "[码率] 《Song》检测期间已换歌，本支舞作废"},
        {"switched off during detection",
         "askSampleRate",
         false,
         true,
         {},
         "[码率] 《Song》检测期间码率预切被关闭，本支舞作废"},
        {"skipped while paused",
         "pause",
         true,
         true,
         {"pause", "resume"},
         "[码率] 《Song》暂停后已换歌，已恢复新歌播放，本支舞作废"},
        {"switched off while switching",
         "pause",
         false,
         true,
         {"pause", "resume"},
         "[码率] 切率途中开关被关，恢复播放收场 Artist - Album"},
        {"skipped before the second pass",
         "pause",
         true,
         false,
         {"pause", "resume"},
         "[码率] 《Song》重来前已换歌，已恢复新歌播放，本支舞作废（第 436 条）"},
    };
    for (const auto& c : cases) {
        freshController();
        useDevice({44100, 96000}, 44100);
        reset();
        bool done = false;
        music.reactWith([&](const QString& script, FakeMusic::State& s) {
            if (done || script != QLatin1String(c.when)) return;
            done = true;
            if (c.skip)
                s.title = QStringLiteral("Next");
            else
                AppSettings().setRateControlEnabled(false);
        });
        if (c.local)
            playLocal(track("Song"), 96000);
        else
            play(track("Song"));
        advanceTo(elapsed() + 20);
        // The reaction holds references to done and c, which end with this turn of the loop, so it
        // is removed before they go.
        music.reactWith({});
        AppSettings().setRateControlEnabled(true);
        EXPECT_EQ(music.commands(), c.commands) << c.what;
        EXPECT_EQ(lines().last(), c.line) << c.what;
        EXPECT_EQ(hal->mute(hal->rate(dac) ? dac : dac), 0u) << c.what;
        EXPECT_FALSE(pendingRecord()) << c.what;
        EXPECT_EQ(notified, 0) << c.what;
    }
}

// With a chain running, the silence is made digitally inside it rather than on the device. That
// counts only if the chain feeds the current output, hence the check of its bound device and the
// second look.
TEST_F(RateDance, MutesInsideARunningChainAndLooksTwiceBeforeDoubting) {
    auto chain = std::make_shared<FakeChain>();
    muteChain = chain;
    const AudioObjectID other = hal->addDevice(FakeHal::device("usb", "USB"));
    // The chain still plays to the old device when first asked; 150 ms later it has moved.
    chain->bound = other;
    playLocal(track("Song"), 96000);
    EXPECT_TRUE(chain->digitallyMuted);
    chain->bound = dac;
    advanceTo(2);
    EXPECT_EQ(lines().first(), "[静音] 方式＝链内数字静音，设备＝DAC，回读验证＝通过"
                               "（首验未通过，150 毫秒复核通过）（第 341 条）");
    EXPECT_FALSE(chain->digitallyMuted);
    EXPECT_FALSE(pendingRecord());
    EXPECT_EQ(music.commands(), (QStringList{"pause", "restart"}));
    // nsrt is Core Audio's code for the nominal sample rate. As the sole write, it shows that the
    // device's own mute was left alone.
    EXPECT_EQ(hal->writes(), QStringList{QStringLiteral("nsrt %1=96000").arg(dac)});

    // Never on the device: not muted, so a track at the device's rate takes the quick path.
    freshController();
    // The device keeps 96000 from the first half. A chain bound elsewhere fails both looks, so the
    // opening is taken as heard and no restart is due.
    chain->bound = other;
    reset();
    playLocal(track("Song"), 96000);
    advanceTo(elapsed() + 2);
    EXPECT_EQ(
        lines(),
        (QStringList{"[静音] 方式＝链内数字静音，设备＝DAC，回读验证＝未通过"
                     "（首验未通过，150 毫秒复核仍未通过）（第 341 条）",
                     "[码率] 直问命中：96000 Hz（本地）",
                     "[码率] Artist《Album》Song：码率 96000 Hz（设备原 96000 Hz），无需切换"}));
    EXPECT_TRUE(music.commands().isEmpty());
}

// Quit comes while the dance still holds the mute, just as it restarts the track.
TEST_F(RateDance, QuitUndoesTheMuteOfADanceUnderWay) {
    const struct {
        const char* what;
        bool writeFails;
        QString line;
        std::uint32_t muteAtQuit;
        bool recordAtQuit;
    } cases[] = {
        {"unmuted", false, "[静音] 退出时已解静音（方式：设备静音属性，设备：DAC）", 0, false},
        {"write refused", true, "[静音] 退出时解静音写入失败，落盘标记保留，下次启动按原设备补还",
         1, true},
    };
    for (const auto& c : cases) {
        freshController();
        const AudioObjectID id = useDevice({44100, 96000}, 44100);
        reset();
        // Taken inside the reaction because the dance goes on and unmutes by itself: in the
        // refused case the mute reads 1 at quit and 0 two seconds later.
        std::optional<std::uint32_t> muteAtQuit;
        bool recordAtQuit = false;
        QString lineAtQuit;
        music.reactWith([&](const QString& script, FakeMusic::State&) {
            if (script != QLatin1String("restart")) return;
            // The failure is spent on one write, the unmute at quit. The record therefore stays at
            // that moment, and the dance's later unmute gets through.
            if (c.writeFails) hal->fail(id, AudioSelectors::mute, FakeHal::Op::set, -1, 1);
            controller->restoreOnQuit();
            muteAtQuit = hal->mute(id);
            recordAtQuit = pendingRecord();
            lineAtQuit = lines().last();
        });
        playLocal(track("Song"), 96000);
        advanceTo(elapsed() + 2);
        music.reactWith({});
        EXPECT_EQ(lineAtQuit, c.line) << c.what;
        EXPECT_EQ(muteAtQuit, c.muteAtQuit) << c.what;
        EXPECT_EQ(recordAtQuit, c.recordAtQuit) << c.what;
        EXPECT_FALSE(log.running()) << c.what;
        // The dance's own unmute follows and clears the record either way.
        EXPECT_EQ(hal->mute(id), 0u) << c.what;
        EXPECT_FALSE(pendingRecord()) << c.what;
    }
    // The watcher stays stopped for good.
    const int launches = log.launches();
    play(track("Other", "Another Album"));
    advanceTo(elapsed() + 20);
    EXPECT_EQ(log.launches(), launches);
}

} // namespace
