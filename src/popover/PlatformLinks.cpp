#include "popover/PlatformLinks.h"

namespace PlatformLinks {

QString displayName(const QString& platform) {
    if (platform == u"am") return QStringLiteral("Apple Music");
    if (platform == u"qq") return QStringLiteral("QQ 音乐");
    if (platform == u"netease") return QStringLiteral("网易云音乐");
    return platform;
}

// Nothing opens pages from the popover yet.
void openSearch(const QString&, const QString&, const QString&) {}

} // namespace PlatformLinks
