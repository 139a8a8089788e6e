#include "platform/RunningApps.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>

#include <mutex>

namespace {
std::mutex providerMutex;
std::function<QList<RunningApplication>()>& provider() {
    static auto* p = new std::function<QList<RunningApplication>()>;
    return *p;
}

const QString mprisPrefix = QStringLiteral("org.mpris.MediaPlayer2.");

QList<RunningApplication> mprisPlayers() {
    QList<RunningApplication> out;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return out;
    const QDBusReply<QStringList> names = bus.interface()->registeredServiceNames();
    if (!names.isValid()) return out;
    for (const QString& name : names.value()) {
        if (!name.startsWith(mprisPrefix)) continue;
        QDBusInterface props(name, QStringLiteral("/org/mpris/MediaPlayer2"),
                             QStringLiteral("org.freedesktop.DBus.Properties"), bus);
        props.setTimeout(500);
        auto read = [&](const char* property) {
            const QDBusReply<QDBusVariant> reply =
                props.call(QStringLiteral("Get"), QStringLiteral("org.mpris.MediaPlayer2"),
                           QString::fromLatin1(property));
            return reply.isValid() ? reply.value().variant().toString() : QString();
        };
        const QString suffix = name.mid(mprisPrefix.size());
        out.append({PlayerIds::bundleIdFor(read("DesktopEntry"), suffix), read("Identity")});
    }
    return out;
}
} // namespace

namespace RunningApps {

QList<RunningApplication> list() {
    {
        std::lock_guard lock(providerMutex);
        if (provider()) return provider()();
    }
    return mprisPlayers();
}

void setProviderForTests(std::function<QList<RunningApplication>()> replacement) {
    std::lock_guard lock(providerMutex);
    provider() = std::move(replacement);
}

} // namespace RunningApps

namespace PlayerIds {

QString bundleIdFor(const QString& desktopEntry, const QString& busSuffix) {
    const QString entry = desktopEntry.toLower();
    const QString bus = busSuffix.toLower();
    auto is = [&](std::initializer_list<const char*> names) {
        for (const char* n : names) {
            const QString name = QString::fromLatin1(n);
            if (entry == name || bus == name || bus.startsWith(name + u'.')) return true;
        }
        return false;
    };
    if (is({"netease-cloud-music", "neteasecloudmusic", "yesplaymusic", "netease-cloud-music-gtk"}))
        return QStringLiteral("com.netease.163music");
    if (is({"qqmusic"})) return QStringLiteral("com.tencent.QQMusicMac");
    if (!desktopEntry.isEmpty()) return desktopEntry;
    // An instance suffix (".instance1234") is not part of the player's name.
    const int instance = busSuffix.indexOf(QStringLiteral(".instance"));
    return instance > 0 ? busSuffix.left(instance) : busSuffix;
}

} // namespace PlayerIds
