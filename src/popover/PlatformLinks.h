#pragma once

#include "desktop/Bundle.h"
#include "desktop/DesktopOpener.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>

// The three platforms whose album search the popover offers for a recommendation. Keys: "am",
// "qq", "netease", compared exactly.
namespace PlatformLinks {

inline const QString amBundleId = QStringLiteral("com.apple.Music");
inline const QString qqBundleId = QStringLiteral("com.tencent.QQMusicMac");
inline const QString neteaseBundleId = QStringLiteral("com.netease.163music");
inline const QString amName = QStringLiteral("Apple Music");
inline const QString qqName = QStringLiteral("QQ 音乐");
inline const QString neteaseName = QStringLiteral("网易云音乐");

inline const QString amHost = QStringLiteral("music.apple.com");
inline const QString qqHost = QStringLiteral("y.qq.com");
inline const QString neteaseHost = QStringLiteral("music.163.com");

std::optional<QString> bundleId(const QString& key);
// Any other key as it is.
QString displayName(const QString& key);
// "platform_<key>.png" of the bundle.
std::optional<QImage> bundledIcon(const QString& key, const Bundle& bundle = Bundle::main());
// The desktop entries under which a player is installed here.
QStringList desktopIds(const QString& bundleId);
// The icon of the installed player.
std::optional<QImage> appIcon(const QString& bundleId, IDesktopOpener& opener);
bool isInstalled(const QString& bundleId, IDesktopOpener& opener);

// A search term as a query value: everything but letters, digits and "-._~" is escaped, so
// "&", "=", "+", "#" and "?" in a title cannot change the query.
QString encodedQuery(const QString& text);
// Builders over an already encoded term.
QString amSchemeURL(const QString& q);
QString amWebURL(const QString& q);
QString qqWebURL(const QString& q);
QString neteaseWebURL(const QString& q);

// Opens the platform's search for artist + " " + album; "am" tries the music application
// first and falls back to the web page. Unknown keys open nothing.
void openSearch(const QString& key, const QString& artist, const QString& album,
                IDesktopOpener& opener);

} // namespace PlatformLinks
