/*
 * Maps a player's bundle id to a settings key, and to a display name that builds on that key.
 */
#include "nowplaying/PlayerIdentity.h"

#include "platform/RunningApps.h"

QString sourceKey(const QString& bundleId) {
    if (bundleId == u"com.apple.Music") return QStringLiteral("music");
    if (bundleId == u"com.netease.163music") return QStringLiteral("netease");
    if (bundleId == u"com.tencent.QQMusicMac") return QStringLiteral("qq");
    return QStringLiteral("other");
}

QString sourceDisplayName(const QString& bundleId) {
    const QString key = sourceKey(bundleId);
    if (key == u"music") return QStringLiteral("Apple Music");
    if (key == u"netease") return QStringLiteral("网易云音乐");
    if (key == u"qq") return QStringLiteral("QQ 音乐");
    // Returned before the search, so an empty id cannot match a running application that has no
    // bundle id.
    if (bundleId.isEmpty()) return QStringLiteral("未知来源");
    for (const RunningApplication& app : RunningApps::list()) {
        if (app.bundleId == bundleId) {
            if (!app.localizedName.isEmpty()) return app.localizedName;
            break;
        }
    }
    // With no running name to use, the id's last part serves: "com.example.Player" gives "Player",
    // and an id without a dot is returned whole.
    const qsizetype dot = bundleId.lastIndexOf(u'.');
    return dot < 0 ? bundleId : bundleId.mid(dot + 1);
}
