/*
 * Turns scores into sentences: small tables give one comment per measure, and summary picks a
 * single verdict for the whole result. The verdict is a chain of early returns, so the order of
 * its tests is their priority and later ones can rely on earlier ones having failed. If no rule
 * fires, the weighted total chooses a general sentence, completed below 8 by the name of the
 * weakest measure.
 */
#include "audiocheck/AudioCheckComments.h"

#include <QFileInfo>

#include <array>
#include <utility>

namespace {

struct Row {
    int score;
    const char* text;
};

// `other` serves any score without a row. Most tables leave out their lowest score on purpose of
// this fallback: bandwidth has no row for 1.
template <size_t N> QString lookUp(const std::array<Row, N>& rows, int score, const char* other) {
    for (const Row& row : rows) {
        if (row.score == score) return QString::fromUtf8(row.text);
    }
    return QString::fromUtf8(other);
}

} // namespace

namespace AudioCheckComments {

QString bandwidth(int score) {
    static constexpr std::array<Row, 9> rows{{
        {10, "高音远超耳朵能听见的范围，顶级母带的余量"},
        {9, "高音伸得很远，高规格文件该有的样子"},
        {8, "高音超过 CD 的上限，延伸不错"},
        {7, "高音到耳朵的极限附近，标准 CD 无损的水平"},
        {6, "高音没到顶就收住了，是缓是断看下一行"},
        {5, "高音收得早些，先天不足还是被切，看断口"},
        {4, "高音缺了一块，听起来开始发闷"},
        {3, "高音被砍掉一大截，只剩个大概轮廓"},
        {2, "只剩中低音，像隔着一层布听"},
    }};
    return lookUp(rows, score, "接近电话里的音质，细节基本没了");
}

QString shape(int score) {
    static constexpr std::array<Row, 9> rows{{
        {10, "收尾是道长长的缓坡，像声音自己弱下去"},
        {9, "收尾是道缓坡，滑得很自然"},
        {8, "收尾摊得比较开，像老式模拟录音的滑落"},
        {7, "收尾偏缓，中间略带点小台阶"},
        {6, "坡和悬崖之间，看不太真切"},
        {5, "收得有点突然，但还不算一刀切"},
        {4, "收尾偏陡，断口上面几乎没声音了"},
        {3, "断口很整齐，像被机器一刀切过"},
        {2, "悬崖式一刀切，断口上面什么都不剩"},
    }};
    return lookUp(rows, score, "一刀切加全真空，是有损压缩最典型的收尾");
}

QString completeness(int score) {
    // This table also has a row for 1, because completenessScore can return 0 and the fallback
    // text belongs to that.
    static constexpr std::array<Row, 10> rows{{
        {10, "从低到高连成一片，干净，没被动过手脚"},
        {9, "基本完整，只有个别小坑"},
        {8, "有点小坑洼，也可能只是录音本身的调音"},
        {7, "中高音开始出现成片的浅坑"},
        {6, "坑洼变明显，成因要结合断口一起看"},
        {5, "坑洼成规模，不少细节被啃掉了"},
        {4, "坑洼严重，声音容易发空、发虚"},
        {3, "大量频段缺失，像低码率压缩过的样子"},
        {2, "频谱残破，只剩个骨架"},
        {1, "几乎全是坑，内容被榨得所剩无几"},
    }};
    return lookUp(rows, score, "坑连成片，内容几乎被榨干");
}

QString dynamic(int score) {
    static constexpr std::array<Row, 9> rows{{
        {10, "强弱差别一点没被压，古典、发烧录音的水平"},
        {9, "强弱差别很足，起伏自然"},
        {8, "强弱健康，老唱片和精良制作的常态"},
        {7, "强弱不错，流行歌里算克制的"},
        {6, "强弱中等，被压过一点，但不憋"},
        {5, "强弱偏平，一般流行歌的样子"},
        {4, "压得比较明显，听起来开始发紧"},
        {3, "压得狠，连安静段落都被抬到一样响"},
        {2, "几乎全程一样响，没有呼吸感"},
    }};
    return lookUp(rows, score, "强弱被压成一条线，听不出大小声");
}

QString sampleRate(int score) {
    static constexpr std::array<Row, 7> rows{{
        {10, "规格顶格，多见于母带级文件"},
        {9, "高规格，采样密度是 CD 的两倍多"},
        {8, "高规格，采样密度是 CD 的两倍"},
        {7, "比广播规格还高一点，实际很少见"},
        {6, "电视、影视用的标准规格"},
        {5, "CD 的标准规格，绝大多数无损文件的起点"},
        {3, "老式数字广播的规格，音乐文件不该是这个"},
    }};
    return lookUp(rows, score, "规格低得不正常，文件来路可疑");
}

QString clipping(int score) {
    // clipScore returns 10, 9, 7 or 5, so the fallback here is the text for 5.
    static constexpr std::array<Row, 3> rows{{
        {10, "全程没顶破，最响处还留了余地，很稳"},
        {9, "只有个别点顶了一下，基本没影响"},
        {7, "有少量顶破，出现在最响处，可能带点毛刺"},
    }};
    return lookUp(rows, score, "顶破成规模，最响处会明显发破、发毛");
}

bool inLosslessContainer(const QString& fileName) {
    // The text after the last dot of the last path component.
    const QString extension = QFileInfo(fileName).suffix().toLower();
    // Only the name is tested, not the codec, so an m4a takes the other wording whatever it holds.
    return extension == u"flac" || extension == u"wav" || extension == u"aif" ||
           extension == u"aiff" || extension == u"caf";
}

QString summary(const AudioCheckResult& r) {
    const bool lossless = inLosslessContainer(r.fileName);
    // Both optionals are tested before the dereference. The floor can be unset although a width
    // exists, when the cut-off lies too near the top; that counts as no hard cut. -85 is also the
    // limit at which shapeScoreFn takes off two points.
    const bool hardCut = r.transitionWidthHz && r.floorAboveDb && *r.floorAboveDb <= -85;

    if (r.clipScore == 5)
        return QStringLiteral("声音冲过头了：不少地方音量顶爆被削平，这种损伤修不回来，响段容易毛糙"
                              "刺耳。建议换个版本。");
    // The hard cut has already cost two points, so widths below 1800 Hz qualify: 1500 Hz scores 6,
    // less 2 is 4.
    if (r.shapeScore <= 4 && hardCut) {
        return lossless ? QStringLiteral("高音是被一刀切掉的，切口后面空空荡荡——这是低码率有损文"
                                         "件套了无损外壳的典型样子，实际音质按有损算。建议换真无"
                                         "损的版本。")
                        : QStringLiteral("高音是被一刀切掉的，切口后面空空荡荡——低码率压缩的典型"
                                         "样子，细节就剩这么多了。想要更好的音质，得换更高码率或"
                                         "无损的版本。");
    }
    // Here the rate is at least 88200 Hz while the content ends below 16000 Hz.
    if (r.sampleRateScore >= 8 && r.bandwidthScore <= 4)
        return QStringLiteral("采样率数字很唬人，高音却根本没跟上——多半是低规格文件升采样撑起来的"
                              "，内容没变多。别为这个“高规格”多花钱。");
    // The counterpart for rates below 88200 Hz, with a stricter limit: the content ends below
    // 14000 Hz.
    if (r.sampleRateScore <= 7 && r.bandwidthScore <= 3)
        return QStringLiteral("高音很早就收没了，细节和空气感缺一大块：源文件规格低，或转制时被切过"
                              "。在意音质就换个版本。");
    if (r.completenessScore == 0)
        return QStringLiteral("频谱缺损很严重，大片频段是空的，这个文件的声音结构已经不完整了。");
    if (r.dynamicScore <= 3)
        return QStringLiteral("整首歌被压得一样响，该轻的不轻、该重的不重，听久了累。数据没坏，是压"
                              "得太狠。");
    // A score of 0 has returned above, so this covers 1 to 3.
    if (r.completenessScore <= 3)
        return QStringLiteral("频谱坑坑洼洼，有些频段缺着，声音会显得薄、发怪。");
    if (r.clipScore == 7)
        return QStringLiteral(
            "有少量削波，最大声的地方可能略毛糙。不挑剔可以不管，介意就换个版本。");
    if (r.sampleRateScore <= 3)
        return QStringLiteral("采样率只有老式广播的规格，文件底子就不高，别指望高清听感。");
    // Covers a clipped share of at most 0.01% and also a peak just under full scale without any
    // clipped sample.
    if (r.clipScore == 9)
        return QStringLiteral("个别瞬间顶到了天花板，量极小，一般听不出来，不用管。");
    if (r.shapeScore >= 8 && r.bandwidthScore <= 6) {
        return lossless ? QStringLiteral("高音收尾是缓坡、不像被谁切过——更像录音本身偏柔或规格上"
                                         "限如此，不算造假，放心。")
                        : QStringLiteral("高音收尾是缓坡、不像被谁切过——是这个码率该有的成色，没"
                                         "偷工减料。");
    }

    if (r.finalScore >= 9) return QStringLiteral("六项都稳，文件本身挑不出毛病，放心听。");
    if (r.finalScore >= 8) return QStringLiteral("整体成色很好，只有小地方略弱，正常听完全够。");

    // Reached only with a total below 8 and no rule matched; the sentence is completed at the end
    // with the weakest measure.
    QString standing;
    if (r.finalScore >= 7) {
        standing = QStringLiteral("货真价实，没硬伤，个别项偏弱而已。");
    } else if (r.finalScore >= 6) {
        standing = QStringLiteral("小有瑕疵，能听，毛病都在明细里。");
    } else if (r.finalScore >= 5) {
        standing = QStringLiteral("问题明显，建议对照明细看看弱在哪。");
    } else if (r.finalScore >= 4) {
        standing = QStringLiteral("品质堪忧，除非没得选，不建议留。");
    } else {
        standing = QStringLiteral("不堪入耳，建议直接换个版本。");
    }

    struct Item {
        const char* name;
        int score;
        const char* phrase;
    };
    // The order decides ties and runs from the heaviest weight in finalScore to the lightest:
    // bandwidth 6 and sample rate 6 name bandwidth.
    const std::array<Item, 6> items{{
        {"带宽", r.bandwidthScore, "高音伸展不够"},
        {"完整度", r.completenessScore, "频谱有坑洼缺失"},
        {"动态", r.dynamicScore, "响度被压得偏平"},
        {"形态", r.shapeScore, "高音收尾形状不理想"},
        {"采样率", r.sampleRateScore, "采样率规格偏低"},
        {"削波", r.clipScore, "有削波痕迹"},
    }};
    const Item* weakest = &items[0];
    for (const Item& item : items) {
        // Ties keep the earlier item.
        if (item.score < weakest->score) weakest = &item;
    }
    return standing + QStringLiteral("最弱的一项是") + QString::fromUtf8(weakest->name) +
           QStringLiteral("（") + QString::number(weakest->score) + QStringLiteral(" 分）：") +
           QString::fromUtf8(weakest->phrase) + QStringLiteral("。");
}

} // namespace AudioCheckComments
