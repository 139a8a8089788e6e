/*
 * Turns the text of the user's correction file into bands, and writes a commented starter file
 * when there is none. parse and strandedBands both cut the text at line feeds, trim each line and
 * hand candidates to bandOf, so one set of field rules decides what a band is. parse looks only at
 * lines that are not comments, strandedBands only at those that are. No state is kept between
 * calls, and the caller supplies the text to read.
 */
#include "audio/LocalCorrection.h"

#include "base/AtomicFile.h"
#include "core/AppPaths.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

namespace LocalCorrection {

namespace {

// Each entry starts with "#", so parse finds no band in a fresh file and gives Unset. The limits
// written here repeat those in bandOf and maxBandsPerChannel and have to change with them.
const char* const helpLines[] = {
    "# Murvale 声底校准参数（vove的常驻底，与所选模版叠加生效）",
    "# 一行一段，格式：声道 频率 增益 Q 类型",
    "#   声道：L 左声道 / R 右声道",
    "#   频率：20-20000（Hz）",
    "#   增益：-24 到 +24（dB，削峰填负数）",
    "#   Q：0.1-20（越大峰越窄）",
    "#   类型：peak / lowshelf / highshelf",
    "# 每声道最多 10 段。有一行写错，整份不生效，设置页会写明哪行。",
    "# 注意：改完保存不会立刻生效——重新打开一次设置页（或刷新",
    "# 页面）才会加载新参数；正在播放时当场换上，不用停歌、",
    "# 不用重启 App。",
    "# 以 # 开头的是注释，不会生效。",
    "#",
    "# 【不会写？让 AI 帮你写】",
    "# 1. 找一张你的耳机/音箱的频响曲线图（厂家或评测站都有，",
    "#    截图保存）",
    "# 2. 把曲线图和下面这段提示词一起发给任意 AI",
    "# 3. 把 AI 回复的参数行粘贴到本文件最下面的「粘贴区」里，",
    "#    保存，重开设置页生效",
    "#",
    "# ---------- 提示词从这里开始复制 ----------",
    "# 你是一名声学工程师，这是我的听音设备的频响曲线图。",
    "# 请拟合把它的频响修平的参量均衡参数，要求：",
    "# - 只修明显的隆起和凹陷：峰要削，宽谷可以少量补；又深又窄",
    "#   的谷不要补（补了也听不到，还白费功率）；10kHz 以上只看",
    "#   大趋势，不要逐点精修",
    "# - 如果是耳机：3kHz 一带不要动（那儿本来就该有个隆起）",
    "# - 如果是音箱、而且图是我自己在房间里测的：只削低频的大",
    "#   峰就行，别的不要动",
    "# - 每声道最多 5 段，增益在 -8 到 +6 dB 以内",
    "# - 只输出参数行，不要任何解释。一行一段，格式严格为：",
    "#   声道 频率 增益 Q 类型",
    "#   声道是 L 或 R（图里只有一条曲线，就 L、R 各一份相同的）",
    "#   频率写整数，增益和 Q 写一位小数",
    "#   类型：低频段 lowshelf、高频段 highshelf、中间 peak",
    "# ---------- 提示词到这里结束 ----------",
    "#",
    "# 下面是手写例子（去掉行首的 # 才会生效）：",
    "# L 115 -5.5 3 peak",
    "# R 115 -5.5 3 peak",
    "#",
    "# ↓↓↓ 粘贴区：把参数行写到这行下面 ↓↓↓",
};

// Space separators and the tab; not the line breaks (a carriage return stays).
bool isTrimmed(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmed(const QString& line) {
    // `end` is one past the last character kept. On a blank line `begin` runs up to `end` and the
    // result is empty.
    qsizetype begin = 0, end = line.size();
    while (begin < end && isTrimmed(line[begin]))
        ++begin;
    while (end > begin && isTrimmed(line[end - 1]))
        --end;
    return line.mid(begin, end - begin);
}

// The whole field as a number with "." as the decimal point: anything left over fails. A hex
// form ("0x10") is refused; a leading "+" is taken, as the help text writes "+24".
bool toNumber(const QString& field, double& value) {
    QByteArray bytes = field.toUtf8();
    // std::from_chars takes no leading plus, so it is cut off first. The look at the next
    // character keeps "+-5" from turning into a valid "-5".
    if (bytes.startsWith('+') && bytes.size() > 1 && bytes[1] != '-' && bytes[1] != '+')
        bytes.remove(0, 1);
    const char* begin = bytes.constData();
    const char* end = begin + bytes.size();
    const auto [ptr, error] = std::from_chars(begin, end, value, std::chars_format::general);
    // "5dB" stops at the "d" and "3,5" at the comma, so `ptr` falls short of `end` and the field
    // fails.
    return error == std::errc() && ptr == end && bytes.size() > 0;
}

// Both bounds are included. NaN, which from_chars can read from text, fails the comparisons and so
// never gets into a band.
bool inRange(double value, double low, double high) {
    return value >= low && value <= high;
}

// A trimmed line that holds one band: its channel ("L" or "R") and the band; nothing otherwise.
std::optional<std::pair<QString, EqBand>> bandOf(const QString& line) {
    QStringList fields;
    QString field;
    for (const QChar c : line) {
        if (c == u' ' || c == u'\t') {
            // A run of separators counts as one, since an empty field is not added: "L   115"
            // gives two fields.
            if (!field.isEmpty()) fields.append(field);
            field.clear();
        } else {
            field.append(c);
        }
    }
    if (!field.isEmpty()) fields.append(field);
    // A remark after the band makes the line fail: "L 115 -5.5 3 peak # bass" has seven fields.
    if (fields.size() != 5) return std::nullopt;

    double freq = 0, gain = 0, q = 0;
    // Case is folded before the comparisons and the folded text is what is stored, so "l 115 -5.5
    // 3 PEAK" gives channel "L" and type "peak".
    const QString type = fields[4].toLower();
    const QString channel = fields[0].toUpper();
    const bool valid = toNumber(fields[1], freq) && toNumber(fields[2], gain) &&
                       toNumber(fields[3], q) && inRange(freq, 20, 20000) &&
                       inRange(gain, -24, 24) && inRange(q, 0.1, 20) &&
                       (type == QLatin1String("peak") || type == QLatin1String("lowshelf") ||
                        type == QLatin1String("highshelf")) &&
                       (channel == QLatin1String("L") || channel == QLatin1String("R"));
    if (!valid) return std::nullopt;
    return std::make_pair(channel, EqBand{freq, gain, q, type});
}

} // namespace

QString path() {
    return AppPaths::supportDir() + u'/' + QLatin1String(fileName);
}

QString helpText() {
    QStringList lines;
    for (const char* line : helpLines)
        lines.append(QString::fromUtf8(line));
    return lines.join(u'\n') + u'\n';
}

void ensureFile() {
    const QString file = path();
    if (QFileInfo::exists(file)) return;
    // Nothing to report when the folder cannot be written: the correction stays unset.
    (void)AtomicFile::write(file, helpText().toUtf8());
}

Load parse(const QString& text) {
    QList<EqBand> left, right;
    // Empty parts are kept, so the index plus one is the line number an editor shows.
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = trimmed(lines[i]);
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        const std::optional<std::pair<QString, EqBand>> band = bandOf(line);
        if (!band) return Invalid{QStringLiteral("第 %1 行格式不对").arg(i + 1)};
        (band->first == QLatin1String("L") ? left : right).append(band->second);
    }
    // The count is checked after the loop so that the message can give the full number, such as
    // 12. A badly formed line is therefore reported before too many bands, and the left channel
    // before the right.
    if (left.size() > maxBandsPerChannel)
        return Invalid{QStringLiteral("左声道写了 %1 段，超过上限 10 段").arg(left.size())};
    if (right.size() > maxBandsPerChannel)
        return Invalid{QStringLiteral("右声道写了 %1 段，超过上限 10 段").arg(right.size())};
    // One channel alone is enough for Loaded; the other list is then empty.
    if (left.isEmpty() && right.isEmpty()) return Unset{};
    return Loaded{left, right};
}

QList<StrandedBand> strandedBands(const QString& text) {
    // The channel letter right after a character of the comment (not after a space, as in the
    // commented examples "# L 115 -5.5 3 peak"), then the four other fields and nothing more.
    static const QRegularExpression glued(
        QStringLiteral(R"(\S([LR][ \t]+\S+[ \t]+\S+[ \t]+\S+[ \t]+\S+)$)"),
        QRegularExpression::CaseInsensitiveOption);
    QList<StrandedBand> stranded;
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = trimmed(lines[i]);
        if (!line.startsWith(u'#')) continue;
        const QRegularExpressionMatch match = glued.match(line);
        // The pattern checks only the shape, so "L a b c d" at the end of a remark matches it too.
        // bandOf then refuses what parse would not accept as a band.
        if (match.hasMatch() && bandOf(match.captured(1)))
            stranded.append({int(i + 1), match.captured(1)});
    }
    return stranded;
}

} // namespace LocalCorrection
