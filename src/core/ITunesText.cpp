/*
 * Reduces names from different sources to comparable forms and cleans up album titles and years.
 * normalize() builds on toSimplified(), but matchScore() does not call normalize() itself, so
 * callers who want punctuation ignored pass it normalized names.
 */
#include "core/ITunesText.h"

#include "core/Text.h"

#include <QList>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>

namespace ITunesService {

QString toSimplified(const QString& text) {
    // A transliterator is not safe to share between threads: one per thread.
    thread_local std::unique_ptr<icu::Transliterator> transform = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> created(icu::Transliterator::createInstance(
            icu::UnicodeString::fromUTF8("Hant-Hans"), UTRANS_FORWARD, status));
        // A failed creation leaves null for the life of the thread: it is not tried again, and
        // each call then returns its input.
        return U_SUCCESS(status) ? std::move(created) : nullptr;
    }();
    if (!transform || text.isEmpty()) return text;
    icu::UnicodeString buffer(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
    transform->transliterate(buffer);
    if (buffer.isBogus()) return text;
    return QString(reinterpret_cast<const QChar*>(buffer.getBuffer()), buffer.length());
}

QString normalize(const QString& text) {
    QString s = toSimplified(text);
    // Folds 妳 into 你, so a title written with either compares equal.
    s.replace(QChar(0x59B3), QChar(0x4F60));
    s = s.toLower();
    QString out;
    out.reserve(s.size());
    // Goes by code points, since a character outside the basic plane is two surrogates in UTF-16
    // and neither half would pass as a letter.
    for (const uint cp : s.toUcs4()) {
        if (QChar::isLetter(cp) || QChar::isMark(cp) || QChar::isNumber(cp)) {
            out.append(QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1));
        }
    }
    // One spelling per name, so that composed and decomposed accents compare equal.
    return Text::canonicalKey(out);
}

int matchScore(const QString& first, const QString& second) {
    const QString a = Text::canonicalKey(first);
    const QString b = Text::canonicalKey(second);
    // Without this, two empty names would score 3, and an empty one against any other 2, as
    // contains() finds an empty string everywhere.
    if (a.isEmpty() || b.isEmpty()) return 0;
    if (a == b) return 3;
    if (a.contains(b) || b.contains(a)) return 2;
    return 0;
}

QString washedAlbumName(const QString& title) {
    static const std::array<QString, 11> editionWords = {
        QStringLiteral("version"),   QStringLiteral("deluxe"),     QStringLiteral("remaster"),
        QStringLiteral("bonus"),     QStringLiteral("edition"),    QStringLiteral("anniversary"),
        QStringLiteral("reissue"),   QStringLiteral("expanded"),   QStringLiteral("special"),
        QStringLiteral("collector"), QStringLiteral("remastered"),
    };
    QString s = Text::trimmedSpacesAndTabs(title);
    // Each pass cuts one trailing group: "Blue (Live) [Remastered] (Deluxe Edition)" loses the
    // last two and stops at "(Live)", which holds none of the words.
    while (!s.isEmpty()) {
        QChar open;
        if (s.endsWith(u')'))
            open = u'(';
        else if (s.endsWith(u']'))
            open = u'[';
        else
            break;
        const qsizetype at = s.lastIndexOf(open);
        if (at < 0) break;
        const QString inside = s.mid(at + 1, s.size() - at - 2).toLower();
        bool edition = false;
        for (const QString& word : editionWords) {
            if (inside.contains(word)) {
                edition = true;
                break;
            }
        }
        if (!edition) break;
        s = Text::trimmedSpacesAndTabs(s.left(at));
    }
    // A title that is only an edition group, such as "(Deluxe)", comes back as given instead of
    // empty.
    return s.isEmpty() ? title : s;
}

QString sanitizedYear(const QString& text) {
    const QString trimmed = Text::trimmedSpacesAndTabs(text);
    const QList<uint> cps = trimmed.toUcs4();
    // A full date such as "1999-05-01" is refused too, not cut to its year.
    if (cps.size() != 4 || trimmed == u"0000") return {};
    for (const uint cp : cps) {
        if (!QChar::isNumber(cp)) return {};
    }
    return trimmed;
}

} // namespace ITunesService
