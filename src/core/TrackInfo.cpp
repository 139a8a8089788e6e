/*
 * Chooses the artist an album is filed under and recognises names that stand for several artists;
 * both ignore surrounding white space.
 */
#include "core/TrackInfo.h"

#include "core/Text.h"

#include <array>

QString TrackInfo::effectiveArtist() const {
    const QString trimmed = Text::trimmedWhitespaceAndNewlines(albumArtist);
    return trimmed.isEmpty() ? artist : trimmed;
}

bool TrackInfo::isCompilationArtist(const QString& name) {
    const QString lowered = Text::trimmedWhitespaceAndNewlines(name).toLower();
    if (lowered.isEmpty()) return false;
    // Matches inside longer names too; the entries below need the whole name, since "va" also
    // occurs in "Evan".
    if (lowered.contains(u"various artists")) return true;
    static const std::array<QString, 7> names = {
        QStringLiteral("various artists"),
        QStringLiteral("various"),
        QStringLiteral("va"),
        QStringLiteral("群星"),
        QStringLiteral("群星合辑"),
        QStringLiteral("合辑"),
        QStringLiteral("多位艺人"),
    };
    for (const QString& n : names) {
        if (lowered == n) return true;
    }
    return false;
}
