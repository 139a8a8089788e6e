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
        out.append({read("DesktopEntry"), read("Identity"), name});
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
