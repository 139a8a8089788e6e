/*
 * Converts a library entry to and from its stored JSON object, and to the smaller item used for
 * display and cover fetching. Nine fields are always written and demanded on reading, while three
 * are optional.
 */
#include "recommend/LibraryEntry.h"

#include "recommend/StrictJson.h"

QJsonObject LibraryEntry::toJson() const {
    QJsonObject object{{"key", key},       {"artist", artist},       {"album", album},
                       {"year", year},     {"amURL", amURL},         {"coverKey", coverKey},
                       {"status", status}, {"coldUntil", coldUntil}, {"drawnCount", drawnCount}};
    // Unset optionals are left out rather than written as empty values, so "not set" stays
    // distinct from an empty text or zero.
    if (protectedUntil) object.insert(QStringLiteral("protectedUntil"), *protectedUntil);
    if (artistSearch) object.insert(QStringLiteral("artistSearch"), *artistSearch);
    if (albumAlt) object.insert(QStringLiteral("albumAlt"), *albumAlt);
    return object;
}

std::optional<LibraryEntry> LibraryEntry::fromJson(const QJsonObject& object) {
    using namespace StrictJson;
    LibraryEntry e;
    // The chain stops at the first reader that returns false; the half-filled entry is then
    // dropped whole.
    if (!requiredText(object, "key", e.key) || !requiredText(object, "artist", e.artist) ||
        !requiredText(object, "album", e.album) || !requiredText(object, "year", e.year) ||
        !requiredText(object, "amURL", e.amURL) || !requiredText(object, "coverKey", e.coverKey) ||
        !requiredText(object, "status", e.status) ||
        !requiredNumber(object, "coldUntil", e.coldUntil) ||
        !requiredInteger(object, "drawnCount", e.drawnCount) ||
        !optionalNumber(object, "protectedUntil", e.protectedUntil) ||
        !optionalText(object, "artistSearch", e.artistSearch) ||
        !optionalText(object, "albumAlt", e.albumAlt))
        return std::nullopt;
    return e;
}

// Leaves out the key, status and rotation numbers. Unset search names become empty strings here,
// so the item cannot tell the two apart.
RecItem LibraryEntry::recItem() const {
    return RecItem{artist,
                   album,
                   year,
                   amURL,
                   coverKey,
                   artistSearch.value_or(QString()),
                   albumAlt.value_or(QString())};
}
