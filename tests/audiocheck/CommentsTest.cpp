/*
 * Pins down the exact Chinese wording that AudioCheckComments returns, first per score, then for
 * the verdict on a whole file. expectRows() compares one score table at a time, including scores
 * that have no text of their own. The verdict test starts from the result built by sound(), lets a
 * case alter some fields and compares summary() with the expected text. Several cases meet more
 * than one rule at once, and the expected text shows which rule comes first, so a change of
 * wording or order has to be made here too.
 */
#include "support/QtPrinters.h"

#include "audiocheck/AudioCheckComments.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Table = std::function<QString(int)>;

struct Row {
    int score;
    const char* text;
};

// Uses EXPECT, so one wrong row does not hide the later ones; the score is printed because the
// table itself has no name in the message.
void expectRows(const Table& table, std::initializer_list<Row> rows) {
    for (const Row& row : rows)
        EXPECT_EQ(table(row.score), QString::fromUtf8(row.text)) << "score " << row.score;
}

// The last rows of each table share one text, the fallback. Scores outside the table must not be
// clamped to the nearest row: bandwidth 11 gets the same telephone text as 1, not the text for 10.
TEST(AudioCheckComments, EveryRowAndTheFallbackOfEachTable) {
    const char* telephone = "接近电话里的音质，细节基本没了";
    expectRows(AudioCheckComments::bandwidth, {{10, "高音远超耳朵能听见的范围，顶级母带的余量"},
                                               {9, "高音伸得很远，高规格文件该有的样子"},
                                               {8, "高音超过 CD 的上限，延伸不错"},
                                               {7, "高音到耳朵的极限附近，标准 CD 无损的水平"},
                                               {6, "高音没到顶就收住了，是缓是断看下一行"},
                                               {5, "高音收得早些，先天不足还是被切，看断口"},
                                               {4, "高音缺了一块，听起来开始发闷"},
                                               {3, "高音被砍掉一大截，只剩个大概轮廓"},
                                               {2, "只剩中低音，像隔着一层布听"},
                                               {1, telephone},
                                               {0, telephone},
                                               {11, telephone}});
    // A negative score ends in the fallback as well.
    const char* vacuum = "一刀切加全真空，是有损压缩最典型的收尾";
    expectRows(AudioCheckComments::shape, {{10, "收尾是道长长的缓坡，像声音自己弱下去"},
                                           {9, "收尾是道缓坡，滑得很自然"},
                                           {8, "收尾摊得比较开，像老式模拟录音的滑落"},
                                           {7, "收尾偏缓，中间略带点小台阶"},
                                           {6, "坡和悬崖之间，看不太真切"},
                                           {5, "收得有点突然，但还不算一刀切"},
                                           {4, "收尾偏陡，断口上面几乎没声音了"},
                                           {3, "断口很整齐，像被机器一刀切过"},
                                           {2, "悬崖式一刀切，断口上面什么都不剩"},
                                           {1, vacuum},
                                           {-1, vacuum}});
    const char* drained = "坑连成片，内容几乎被榨干";
    expectRows(AudioCheckComments::completeness, {{10, "从低到高连成一片，干净，没被动过手脚"},
                                                  {9, "基本完整，只有个别小坑"},
                                                  {8, "有点小坑洼，也可能只是录音本身的调音"},
                                                  {7, "中高音开始出现成片的浅坑"},
                                                  {6, "坑洼变明显，成因要结合断口一起看"},
                                                  {5, "坑洼成规模，不少细节被啃掉了"},
                                                  {4, "坑洼严重，声音容易发空、发虚"},
                                                  {3, "大量频段缺失，像低码率压缩过的样子"},
                                                  {2, "频谱残破，只剩个骨架"},
                                                  {1, "几乎全是坑，内容被榨得所剩无几"},
                                                  {0, drained},
                                                  {12, drained}});
    const char* flat = "强弱被压成一条线，听不出大小声";
    expectRows(AudioCheckComments::dynamic, {{10, "强弱差别一点没被压，古典、发烧录音的水平"},
                                             {9, "强弱差别很足，起伏自然"},
                                             {8, "强弱健康，老唱片和精良制作的常态"},
                                             {7, "强弱不错，流行歌里算克制的"},
                                             {6, "强弱中等，被压过一点，但不憋"},
                                             {5, "强弱偏平，一般流行歌的样子"},
                                             {4, "压得比较明显，听起来开始发紧"},
                                             {3, "压得狠，连安静段落都被抬到一样响"},
                                             {2, "几乎全程一样响，没有呼吸感"},
                                             {1, flat},
                                             {0, flat}});
    // 4 is a gap: it lies between the texts for 5 and 3 and still gets the fallback, the same as 2
    // and 1.
    const char* suspicious = "规格低得不正常，文件来路可疑";
    expectRows(AudioCheckComments::sampleRate, {{10, "规格顶格，多见于母带级文件"},
                                                {9, "高规格，采样密度是 CD 的两倍多"},
                                                {8, "高规格，采样密度是 CD 的两倍"},
                                                {7, "比广播规格还高一点，实际很少见"},
                                                {6, "电视、影视用的标准规格"},
                                                {5, "CD 的标准规格，绝大多数无损文件的起点"},
                                                {3, "老式数字广播的规格，音乐文件不该是这个"},
                                                {2, suspicious},
                                                {4, suspicious},
                                                {1, suspicious}});
    // Only 10, 9 and 7 have a text of their own here. 8 gets the worst one although it is better
    // than 7, so the lookup goes by exact score and not by threshold.
    const char* broken = "顶破成规模，最响处会明显发破、发毛";
    expectRows(AudioCheckComments::clipping, {{10, "全程没顶破，最响处还留了余地，很稳"},
                                              {9, "只有个别点顶了一下，基本没影响"},
                                              {7, "有少量顶破，出现在最响处，可能带点毛刺"},
                                              {5, broken},
                                              {8, broken},
                                              {6, broken}});
}

// A file that reaches rule 12 with a final score of 8.35 unless a case changes it.
AudioCheckResult sound() {
    // finalScore is set by hand and not derived from the items, so a case that lowers an item
    // stays at 8.35 unless it sets the total as well. The lowest item is the sample rate at 5,
    // which counts when a verdict names the weakest.
    AudioCheckResult r;
    r.fileName = QStringLiteral("a.flac");
    r.bandwidthScore = 7;
    r.shapeScore = 10;
    r.completenessScore = 10;
    r.dynamicScore = 8;
    r.sampleRate = 44100;
    r.sampleRateScore = 5;
    r.clipScore = 10;
    r.finalScore = 8.35;
    return r;
}

AudioCheckResult hardCut(const char* fileName) {
    // Adds the marks of a hard cut: a 150 Hz transition, a floor of -90 dB and shape 3. The
    // extension then decides the verdict: .FLAC and .aiff give `shell`, .m4a and .mp3 give
    // `lossy`. The result is built anew, so a case must assign it before it changes other fields.
    AudioCheckResult r = sound();
    r.fileName = QString::fromUtf8(fileName);
    r.transitionWidthHz = 150;
    r.floorAboveDb = -90;
    r.shapeScore = 3;
    return r;
}

const QString overdriven = QStringLiteral("声音冲过头了：不少地方音量顶爆被削平，这种损伤修不回来，"
                                          "响段容易毛糙刺耳。建议换个版本。");
const QString shell = QStringLiteral("高音是被一刀切掉的，切口后面空空荡荡——这是低码率有损文件套了"
                                     "无损外壳的典型样子，实际音质按有损算。建议换真无损的版本。");
const QString lossy =
    QStringLiteral("高音是被一刀切掉的，切口后面空空荡荡——低码率压缩的典型样子，"
                   "细节就剩这么多了。想要更好的音质，得换更高码率或无损的版本。");
const QString upsampled =
    QStringLiteral("采样率数字很唬人，高音却根本没跟上——多半是低规格文件升采样"
                   "撑起来的，内容没变多。别为这个“高规格”多花钱。");
const QString earlyTop = QStringLiteral("高音很早就收没了，细节和空气感缺一大块：源文件规格低，或转"
                                        "制时被切过。在意音质就换个版本。");

TEST(AudioCheckComments, VerdictRulesApplyInTheirOrder) {
    struct Case {
        const char* what;
        std::function<void(AudioCheckResult&)> change;
        QString verdict;
    };
    const Case cases[] = {
        {"1: clipping 5 wins over everything",
         [](AudioCheckResult& r) {
             // Meets several rules at once. The hard cut would satisfy rule 2 and completeness 0
             // would satisfy rule 5, so the verdict shows that clipping is asked about first.
             r = hardCut("a.flac");
             r.clipScore = 5;
             r.completenessScore = 0;
             r.dynamicScore = 1;
         },
         overdriven},
        {"2: a hard cut in a FLAC, upper case", [](AudioCheckResult& r) { r = hardCut("a.FLAC"); },
         shell},
        {"2: the same in an m4a", [](AudioCheckResult& r) { r = hardCut("a.m4a"); }, lossy},
        {"2: the same under a folder with a dot",
         [](AudioCheckResult& r) { r = hardCut("x.wav.d/a.mp3"); }, lossy},
        {"2 needs the floor: absent goes on to rule 3",
         [](AudioCheckResult& r) {
             // With no floor measured, rule 2 has no evidence that the top is empty and must pass.
             // Rate score 9 with bandwidth 4 then meets rule 3.
             r = hardCut("a.flac");
             r.floorAboveDb.reset();
             r.sampleRateScore = 9;
             r.bandwidthScore = 4;
         },
         upsampled},
        {"2 needs the floor at -85 or under",
         [](AudioCheckResult& r) {
             // -84.9 misses the limit by 0.1 dB, so rule 2 passes and bandwidth 3 is left for rule
             // 4.
             r = hardCut("a.flac");
             r.floorAboveDb = -84.9;
             r.bandwidthScore = 3;
         },
         earlyTop},
        {"2 takes a floor of exactly -85",
         [](AudioCheckResult& r) {
             // The limit itself counts, and shape 4 is still a hard cut.
             r = hardCut("a.aiff");
             r.floorAboveDb = -85;
             r.shapeScore = 4;
         },
         shell},
        {"3: a 96 kHz file with bandwidth 4",
         [](AudioCheckResult& r) {
             // Only the scores change. sampleRate stays 44100, so the verdict has to come from
             // sampleRateScore.
             r.sampleRateScore = 9;
             r.bandwidthScore = 4;
         },
         upsampled},
        {"4 needs bandwidth 3 or less",
         [](AudioCheckResult& r) {
             // Rate score 7 does not bring in rule 3, which the case above met with 9.
             r.bandwidthScore = 3;
             r.sampleRateScore = 7;
         },
         earlyTop},
        {"5: completeness 0", [](AudioCheckResult& r) { r.completenessScore = 0; },
         QStringLiteral("频谱缺损很严重，大片频段是空的，这个文件的声音结构已经不完整了。")},
        {"6: dynamics 3",
         [](AudioCheckResult& r) {
             // Completeness 2 does not set off rule 5 as 0 does, and dynamics 3 is answered ahead
             // of the completeness text of rule 7.
             r.dynamicScore = 3;
             r.completenessScore = 2;
         },
         QStringLiteral(
             "整首歌被压得一样响，该轻的不轻、该重的不重，听久了累。数据没坏，是压得太狠。")},
        {"7: completeness 3", [](AudioCheckResult& r) { r.completenessScore = 3; },
         QStringLiteral("频谱坑坑洼洼，有些频段缺着，声音会显得薄、发怪。")},
        {"8: clipping 7",
         [](AudioCheckResult& r) {
             // Rate score 2 is a low rate as well; rule 8 comes before rule 9.
             r.clipScore = 7;
             r.sampleRateScore = 2;
         },
         QStringLiteral("有少量削波，最大声的地方可能略毛糙。不挑剔可以不管，介意就换个版本。")},
        {"9: a low rate",
         [](AudioCheckResult& r) {
             // Clipping 9 would satisfy rule 10, but rule 9 comes first.
             r.sampleRateScore = 3;
             r.clipScore = 9;
         },
         QStringLiteral("采样率只有老式广播的规格，文件底子就不高，别指望高清听感。")},
        {"10: clipping 9", [](AudioCheckResult& r) { r.clipScore = 9; },
         QStringLiteral("个别瞬间顶到了天花板，量极小，一般听不出来，不用管。")},
        {"11: a slope short of the top, lossless",
         [](AudioCheckResult& r) {
             // The name is still a.flac, so the wording is that for lossless files; the MP3 below
             // has the same scores and gets another.
             r.shapeScore = 8;
             r.bandwidthScore = 6;
         },
         QStringLiteral(
             "高音收尾是缓坡、不像被谁切过——更像录音本身偏柔或规格上限如此，不算造假，放心。")},
        {"11: the same in an MP3",
         [](AudioCheckResult& r) {
             r.fileName = QStringLiteral("a.mp3");
             r.shapeScore = 8;
             r.bandwidthScore = 6;
         },
         QStringLiteral("高音收尾是缓坡、不像被谁切过——是这个码率该有的成色，没偷工减料。")},
        {"12: nine and over", [](AudioCheckResult& r) { r.finalScore = 9; },
         QStringLiteral("六项都稳，文件本身挑不出毛病，放心听。")},
        {"12: eight and over", [](AudioCheckResult&) {},
         QStringLiteral("整体成色很好，只有小地方略弱，正常听完全够。")},
        {"12: 7.95 is not rounded up",
         [](AudioCheckResult& r) {
             // Rounding to a whole number would give 8 and the better text. Dynamics at 5 ties
             // with the sample rate, also 5, and the verdict names dynamics, the earlier item.
             r.finalScore = 7.95;
             r.dynamicScore = 5;
         },
         QStringLiteral(
             "货真价实，没硬伤，个别项偏弱而已。最弱的一项是动态（5 分）：响度被压得偏平。")},
        {"12: a tie names the earlier item",
         [](AudioCheckResult& r) {
             // Completeness and dynamics share the lowest score, 4, below the sample rate at 5.
             // Completeness comes first in the order and is named.
             r.finalScore = 6.2;
             r.completenessScore = 4;
             r.dynamicScore = 4;
             r.bandwidthScore = 7;
         },
         QStringLiteral(
             "小有瑕疵，能听，毛病都在明细里。最弱的一项是完整度（4 分）：频谱有坑洼缺失。")},
        {"12: five and over",
         [](AudioCheckResult& r) {
             r.finalScore = 5.5;
             r.shapeScore = 4;
         },
         QStringLiteral(
             "问题明显，建议对照明细看看弱在哪。最弱的一项是形态（4 分）：高音收尾形状不理想。")},
        {"12: four and over",
         [](AudioCheckResult& r) {
             // The lower edge belongs to the band: 4 gets this text and 3.99 the next one.
             r.finalScore = 4;
             r.sampleRateScore = 4;
         },
         QStringLiteral(
             "品质堪忧，除非没得选，不建议留。最弱的一项是采样率（4 分）：采样率规格偏低。")},
        {"12: under four",
         [](AudioCheckResult& r) {
             r.finalScore = 3.99;
             r.bandwidthScore = 4;
             r.shapeScore = 7;
         },
         QStringLiteral("不堪入耳，建议直接换个版本。最弱的一项是带宽（4 分）：高音伸展不够。")},
    };
    for (const Case& c : cases) {
        // A new result for each case, so no change carries over to the next.
        AudioCheckResult r = sound();
        c.change(r);
        EXPECT_EQ(AudioCheckComments::summary(r), c.verdict) << c.what;
    }
}

} // namespace
