/*
 * Maps a player's desktop entry or bus name to one stable identifier, and that identifier to a
 * settings key and a display name. PlayerIds::bundleIdFor produces the identifiers that sourceKey
 * tests, so the two lists of literals must stay in step. sourceDisplayName puts running
 * applications through the same mapping to find a name for players without a fixed one.
 */
#include "core/PlayerIdentity.h"

#include "desktop/RunningApps.h"

#include <initializer_list>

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
    if (bundleId.isEmpty()) return QStringLiteral("未知来源");
    for (const RunningApplication& app : RunningApps::list()) {
        if (PlayerIds::bundleIdFor(app) == bundleId) {
            if (!app.localizedName.isEmpty()) return app.localizedName;
            break;
        }
    }
    const qsizetype dot = bundleId.lastIndexOf(u'.');
    // With no running match, the last dotted part serves as the name: "org.example.Player" gives
    // "Player".
    return dot < 0 ? bundleId : bundleId.mid(dot + 1);
}

namespace PlayerIds {

QString bundleIdFor(const QString& desktopEntry, const QString& busName) {
    static const QString mprisPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
    const QString suffix =
        busName.startsWith(mprisPrefix) ? busName.mid(mprisPrefix.size()) : busName;
    const QString entry = desktopEntry.toLower();
    const QString bus = suffix.toLower();
    auto is = [&](std::initializer_list<const char*> names) {
        for (const char* n : names) {
            const QString name = QString::fromLatin1(n);
            // The added dot lets "qqmusic.instance7" match "qqmusic" while "qqmusicbox" does not.
            if (entry == name || bus == name || bus.startsWith(name + u'.')) return true;
        }
        return false;
    };
    if (is({"netease-cloud-music", "neteasecloudmusic", "yesplaymusic", "netease-cloud-music-gtk"}))
        return QStringLiteral("com.netease.163music");
    if (is({"qqmusic"})) return QStringLiteral("com.tencent.QQMusicMac");
    // Matching ignores case, but an unlisted player keeps the spelling it reported.
    if (!desktopEntry.isEmpty()) return desktopEntry;
    // An instance suffix (".instance1234") is not part of the player's name.
    const qsizetype instance = suffix.indexOf(QStringLiteral(".instance"));
    // "vlc.instance1234" becomes "vlc"; a suffix that begins with ".instance" stays whole, so the
    // result is not empty.
    return instance > 0 ? suffix.left(instance) : suffix;
}

QString bundleIdFor(const RunningApplication& app) {
    return bundleIdFor(app.desktopEntry, app.busName);
}

} // namespace PlayerIds
