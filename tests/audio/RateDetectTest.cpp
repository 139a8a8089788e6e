/*
 * Plays first tracks into the rate controller in virtual time and checks which sample rate
 * detection settles on, and why. Evidence comes from two sides: the fake Music answers for the
 * track's own rate, and the fake log delivers vote, start and posting lines at chosen moments. The
 * first test moves past the deadline and compares the log lines of the pass; the second reads the
 * device's rate before and after an early decision.
 */
#include "RateScenario.h"

namespace {

using RateDetect = RateScenario;

// The identity line of a pass fed neither a posting nor a start line: votes, even named ones, do
// not tell which item is the track's own.
const QString noOwnItem = "[码率] 身份诊断（第 433 条）：认作 未认出本首；开播标记 无；点名标记 无";

// First tracks on a device that cannot mute: one pass of detection, with the bet allowed and the
// question handed back when nothing is known. The log lines of the pass are compared whole.
TEST_F(RateDetect, DecidesFromTheEvidenceOfTheTrackWindow) {
    // An eighth of a second is exact in binary, so markTime(), which cuts to whole milliseconds,
    // loses nothing to rounding.
    const double fed = 0.125;
    const struct {
        const char* what;
        QString sampleRate;
        QStringList feed;
        QStringList lines;
    } cases[] = {
        {"a clear majority of votes",
         "0",
         {voteLine(48000), voteLine(48000), voteLine(48000), voteLine(44100)},
         {"[码率] AudioGroup 本曲计数 [44100: 1, 48000: 3]（被选中档会被反复点名）", noOwnItem,
          "[码率] 到点定案：清单计数 48000 Hz（3 票对 1 票）"}},
        {"a tie, own item known: no bet",
         "0",
         {voteLine(48000), voteLine(48000), voteLine(96000), voteLine(96000), postingLine("0xa")},
         {"[码率] AudioGroup 本曲计数 [48000: 2, 96000: 2]（被选中档会被反复点名）",
          "[码率] 身份诊断（第 433 条）：认作 0xa；开播标记 无；点名标记 0xa@%T（当代）"}},
        {"one vote of the own item: the bet",
         "0",
         {postingLine("0xb"), voteLine(96000)},
         {"[码率] AudioGroup 本曲计数 [96000: 1]（被选中档会被反复点名）",
          "[码率] 身份诊断（第 433 条）：认作 0xb；开播标记 无；点名标记 0xb@%T（当代）",
          "[码率] 到点未定案：认得本首、无真值且计数未达门槛，押最高票定案 96000 Hz（1 票，第 430 "
          "条）"}},
        {"an AAC start: its truth at the deadline",
         "0",
         {aacStartLine("0xc")},
         {"[码率] 身份诊断（第 433 条）：认作 0xc；开播标记 0xc@%T（当代）；点名标记 无",
          "[码率] 开播行真值定案：44100 Hz（本曲起播亲报，不再数票，第 429 条）"}},
        {"votes of another item are shielded",
         "0",
         {postingLine("0xd"), voteLine(96000, "0xe"), voteLine(96000, "0xe"), voteLine(48000)},
         {"[码率] AudioGroup 本曲计数 [48000: 1]（被选中档会被反复点名）",
          "[码率] 屏蔽：2 票实名属其他条目、未计（第 428 条）",
          "[码率] 身份诊断（第 433 条）：认作 0xd；开播标记 无；点名标记 0xd@%T（当代）",
          "[码率] 屏蔽：2 票实名属其他条目、未计（第 428 条）",
          "[码率] 到点未定案：认得本首、无真值且计数未达门槛，押最高票定案 48000 Hz（1 票，第 430 "
          "条）"}},
        {"named votes with no own item",
         "0",
         {voteLine(96000, "0xf"), voteLine(96000, "0xf")},
         {noOwnItem, "[码率] 屏蔽：2 票实名未核对（未认出本首）、未计（第 428 条修订）",
          "[码率] 到点未定案：未认出本首、无名票无赢家，第一遍交回重来（第 436 条）"}},
        {"a streamed track's own answer is only noted",
         "48000",
         {},
         {"[码率] 直问（流媒体）48000 Hz，仅记录、不作判定", noOwnItem,
          "[码率] 到点未定案：计数未成形，直问 48000 Hz 不可信、不采用",
          "[码率] 到点未定案：未认出本首、无名票无赢家，第一遍交回重来（第 436 条）"}},
    };
    for (const auto& c : cases) {
        freshController();
        const AudioObjectID id = useDevice({44100, 48000, 96000}, 44100);
        hal->setMute(id, std::nullopt);
        hal->setVolume(id, std::nullopt);
        // Without a location the track counts as streamed: the 48000 Hz that Music reports in the
        // last case is logged but decides nothing.
        music.change([](FakeMusic::State& s) { s.location.clear(); });
        reset();
        const double start = elapsed();
        play(track("Song"), c.sampleRate);
        clock->advance(fed);
        for (const QString& line : c.feed)
            log.line(line);
        advanceTo(elapsed() + 6);
        QStringList expected = c.lines;
        // The second case starts at 0.125 + 6 + 10 = 16.125 s, so its marks are expected at 16.25
        // s.
        expected.replaceInStrings(QStringLiteral("%T"), markTime(start + fed));
        QStringList pass = lines();
        // Leave out the mute lines before and the outcome after.
        pass = pass.mid(2);
        while (!pass.isEmpty() &&
               (pass.last().startsWith("[码率] Artist") ||
                pass.last().startsWith("[码率] 本专辑") || pass.last().startsWith("[码率] 已切到")))
            pass.removeLast();
        EXPECT_EQ(pass, expected) << c.what;
        // Lets the work still due run out, so that it does not write into the next case's lines.
        advanceTo(elapsed() + 10);
    }
}

TEST_F(RateDetect, ALosslessStartSeenStableForSevenTenthsDecidesEarly) {
    // Read half a second before the track's report: it still belongs to the track.
    controller->syncWatcherToSetting();
    clock->advance(0.5);
    log.line(startLine("0x1f", 96000, 3));
    clock->advance(0.5);
    playLocal(track("Song"), 0);
    // At 1.6 s the start line is 1.1 s old but the track only 0.6 s, and the device is still at
    // 44100; by 2 s the switch is done. The wait thus runs from the report, not from the line.
    advanceTo(1.6);
    EXPECT_EQ(hal->rate(dac), 44100);
    advanceTo(2);
    EXPECT_EQ(hal->rate(dac), 96000);
    // The vote of its line belongs to the generation before and is not counted.
    EXPECT_EQ(
        lines().mid(1, 2),
        (QStringList{"[码率] 身份诊断（第 433 条）：认作 0x1f；开播标记 0x1f@" + markTime(0.5) +
                         "（上一代）；点名标记 无",
                     "[码率] 开播行真值定案：96000 Hz（本曲起播亲报，不再数票，第 429 条）"}));
}

} // namespace
