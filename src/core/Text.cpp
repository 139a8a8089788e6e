#include "core/Text.h"

#include <QList>
#include <QTextBoundaryFinder>

namespace Text {

QString trimmedWhitespaceAndNewlines(const QString& text) {
    return text.trimmed();
}

QString trimmedSpacesAndTabs(const QString& text) {
    auto isSpaceOrTab = [](QChar c) {
        return c == u'\t' || c.category() == QChar::Separator_Space;
    };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text[begin]))
        ++begin;
    while (end > begin && isSpaceOrTab(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

namespace {
// Positions of the grapheme boundaries, the start and the end included.
QList<qsizetype> boundaries(const QString& text) {
    QList<qsizetype> out{0};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() != -1)
        out.append(finder.position());
    return out;
}
} // namespace

qsizetype characterCount(const QString& text) {
    if (text.isEmpty()) return 0;
    return boundaries(text).size() - 1;
}

QString leftCharacters(const QString& text, qsizetype count) {
    if (count <= 0) return {};
    const auto b = boundaries(text);
    if (count >= b.size() - 1) return text;
    return text.left(b[count]);
}

QString rightCharacters(const QString& text, qsizetype count) {
    if (count <= 0) return {};
    const auto b = boundaries(text);
    if (count >= b.size() - 1) return text;
    return text.mid(b[b.size() - 1 - count]);
}

QString canonicalKey(const QString& text) {
    return text.normalized(QString::NormalizationForm_C);
}

QString formatOneDecimal(double value) {
    return QString::asprintf("%.1f", value);
}

} // namespace Text
