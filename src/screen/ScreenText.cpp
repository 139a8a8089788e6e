/*
 * Two stateless string helpers: one narrows a pair of indices from both ends and copies what is
 * left between them, the other builds its result character by character.
 */
#include "screen/ScreenText.h"

#include <algorithm>

QString ScreenText::trimSpacesAndTabs(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(start, end - start);
}

QString ScreenText::loggable(const QString& text, qsizetype maxLength) {
    QString out;
    const qsizetype n = maxLength < 0 ? text.size() : std::min(text.size(), maxLength);
    for (const QChar c : QStringView(text).left(n)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            // Zero-padded to two hex digits: a tab (9) becomes \x09, a newline (10) \x0a.
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}
