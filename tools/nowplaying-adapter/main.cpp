#include "MprisFollower.h"
#include "MprisPlayers.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>

#include <csignal>
#include <cstdio>

#include <sys/prctl.h>

// murvale-nowplaying stream      writes the now-playing state as JSON lines until terminated
// murvale-nowplaying send <n>    sends a command number to the active player
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const bool stream = args.size() == 1 && args[0] == QStringLiteral("stream");
    const bool send = args.size() == 2 && args[0] == QStringLiteral("send");
    if (!stream && !send) {
        std::fputs("usage: murvale-nowplaying stream | send <number>\n", stderr);
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    if (send) return Mpris::send(bus, args[1]);
    // The reader is the parent (the shim replaces itself with this program): end with it even
    // when it dies without stopping the stream.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    MprisFollower follower(bus);
    // A connection is never made again: end, and the reader's relaunch starts a helper that
    // connects afresh.
    QObject::connect(&follower, &MprisFollower::busLost, &app, [] {
        std::fputs("session bus connection lost\n", stderr);
        QCoreApplication::exit(1);
    });
    follower.start();
    return app.exec();
}
