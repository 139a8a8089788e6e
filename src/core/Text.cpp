#include "core/Text.h"

#include <QTextBoundaryFinder>

#include <algorithm>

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

QString leftCharacters(const QString& text, qsizetype count) {
    if (count <= 0) return {};
    // The boundary finder analyses all it is given, and callers cut long lines (a whole adapter
    // line can be megabytes) to a few words: look at a generous prefix first.
    const qsizetype prefix = std::min(text.size(), count * 8 + 16);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), prefix);
    qsizetype end = 0;
    for (qsizetype i = 0; i < count; ++i) {
        end = finder.toNextBoundary();
        if (end == -1) return text;
    }
    // A boundary at the prefix's own end may be an artefact of the cut.
    if (end == prefix && prefix < text.size()) {
        QTextBoundaryFinder whole(QTextBoundaryFinder::Grapheme, text);
        for (qsizetype i = 0; i < count; ++i)
            end = whole.toNextBoundary();
    }
    return text.left(end);
}

QString canonicalKey(const QString& text) {
    return text.normalized(QString::NormalizationForm_C);
}

} // namespace Text
