#pragma once

#include <QString>

// The players' search pages. Platform identifiers: "am", "qq", "netease".
namespace PlatformLinks {

// "Apple Music", "QQ 音乐", "网易云音乐"; any other identifier as it is.
QString displayName(const QString& platform);
// Opens the platform's search for artist + " " + album; unknown platforms open nothing.
void openSearch(const QString& platform, const QString& artist, const QString& album);

} // namespace PlatformLinks
