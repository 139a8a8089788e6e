#include "core/PlayerText.h"

#include <QTextBoundaryFinder>

namespace PlayerText {

QString bounded(const QString& text) {
    if (text.size() <= maxFieldLength) return text;
    // Only a window around the cut is analysed, however long the text is.
    const qsizetype window = maxFieldLength + 1;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), window);
    finder.setPosition(maxFieldLength);
    qsizetype end = finder.isAtBoundary() ? maxFieldLength : finder.toPreviousBoundary();
    if (end <= 0) {
        // One cluster longer than the limit: cut between code points instead.
        end = maxFieldLength;
        if (text.at(end - 1).isHighSurrogate()) --end;
    }
    return text.left(end);
}

} // namespace PlayerText
