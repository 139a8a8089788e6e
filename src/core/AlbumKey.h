#pragma once

#include <QString>

// The identity of an album: trimmed, lower-cased artist and album joined by "|".
QString albumKey(const QString& artist, const QString& album);
// The album key after glyph variants and Traditional Chinese are folded to one spelling.
QString foldedAlbumKey(const QString& artist, const QString& album);
