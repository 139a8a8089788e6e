/*
 * Builds the text keys under which albums are compared, one plain and one that first folds
 * spelling variants in both names.
 */
#include "core/AlbumKey.h"

#include "core/ITunesText.h"
#include "core/Text.h"

namespace {

QString foldGlyphVariants(const QString& text) {
    QString s = text;
    s.replace(QChar(0x8B72), QChar(0x8BA9));
    s.replace(QChar(0x5B9F), QChar(0x5B9E));
    s.replace(QChar(0x6D5C), QChar(0x6EE8));
    // The wave dash and the fullwidth tilde are dropped, so titles match with either or neither.
    s.remove(QChar(0x301C));
    s.remove(QChar(0xFF5E));
    return ITunesService::toSimplified(s);
}

} // namespace

QString albumKey(const QString& artist, const QString& album) {
    return Text::trimmedWhitespaceAndNewlines(artist).toLower() + u'|' +
           Text::trimmedWhitespaceAndNewlines(album).toLower();
}

QString foldedAlbumKey(const QString& artist, const QString& album) {
    return albumKey(foldGlyphVariants(artist), foldGlyphVariants(album));
}
