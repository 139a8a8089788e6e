// Media players that change tracks as fast as they can: fast-players <count> [<burst>] puts <count>
// MPRIS players on the session bus, each announcing <burst> new tracks (default 1) at every turn of
// its event loop, until it is terminated. Prints "ready" once every player is on the bus.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {
const QString objectPath = QStringLiteral("/org/mpris/MediaPlayer2");
}

// One MPRIS player's state: its number, its own bus connection and the track it is on. The
// adaptors below read from it, so a client that asks for Metadata gets the same map that the
// signals carry.
class FastPlayer : public QObject {
    Q_OBJECT
public:
    FastPlayer(QDBusConnection bus, int number) : bus_(std::move(bus)), number_(number) {}
    // The track id is wrapped as an object path and the artist as a list, so that they keep those
    // types on the bus instead of going out as plain strings. Only the album tells players apart:
    // player 2 at track 7 gives "Track 7", "Artist 7" and "Album 2-7".
    QVariantMap metadata() const {
        return {
            {QStringLiteral("mpris:trackid"),
             QVariant::fromValue(QDBusObjectPath(QStringLiteral("/t/%1").arg(track_)))},
            {QStringLiteral("xesam:title"), QStringLiteral("Track %1").arg(track_)},
            {QStringLiteral("xesam:artist"), QStringList{QStringLiteral("Artist %1").arg(track_)}},
            {QStringLiteral("xesam:album"),
             QStringLiteral("Album %1-%2").arg(number_).arg(track_)}};
    }
    int number() const { return number_; }
    void next() {
        ++track_;
        // Sent by hand, since QtDBus does not announce changes of adaptor properties by itself.
        QDBusMessage signal = QDBusMessage::createSignal(
            objectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("PropertiesChanged"));
        // The order is fixed by the signal's signature: the interface, its changed properties with
        // their values, then the names of properties without a value, here none.
        signal << QStringLiteral("org.mpris.MediaPlayer2.Player")
               << QVariantMap{{QStringLiteral("Metadata"), metadata()}} << QStringList();
        bus_.send(signal);
    }

private:
    QDBusConnection bus_;
    int number_;
    int track_ = 0;
};

class RootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
public:
    explicit RootAdaptor(FastPlayer* player) : QDBusAbstractAdaptor(player), player_(player) {}
    QString identity() const { return QStringLiteral("Fast Player %1").arg(player_->number()); }
    QString desktopEntry() const { return QStringLiteral("fastplayer%1").arg(player_->number()); }

private:
    FastPlayer* player_;
};

class PlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
public:
    explicit PlayerAdaptor(FastPlayer* player) : QDBusAbstractAdaptor(player), player_(player) {}
    QString playbackStatus() const { return QStringLiteral("Playing"); }
    QVariantMap metadata() const { return player_->metadata(); }

private:
    FastPlayer* player_;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is no number, which the lower bound turns into 1; without the
    // argument there are 3 players.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int burst = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    std::vector<std::unique_ptr<FastPlayer>> players;
    for (int n = 1; n <= count; ++n) {
        // A connection name of its own gives each player a separate connection, so that all of
        // them can register the same object path without a clash.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                            QStringLiteral("player%1").arg(n));
        auto player = std::make_unique<FastPlayer>(bus, n);
        // The player is the parent of both adaptors and deletes them.
        new RootAdaptor(player.get());
        new PlayerAdaptor(player.get());
        // The object comes before the name, so that a client that sees the name appear can already
        // call it.
        if (!bus.registerObject(objectPath, player.get(), QDBusConnection::ExportAdaptors) ||
            !bus.registerService(QStringLiteral("org.mpris.MediaPlayer2.fastplayer%1").arg(n))) {
            std::fprintf(stderr, "cannot publish player %d\n", n);
            return 1;
        }
        players.push_back(std::move(player));
    }
    QTimer turn;
    // Rounds outside, players inside: 3 players with a burst of 2 announce in the order 1, 2, 3,
    // 1, 2, 3.
    QObject::connect(&turn, &QTimer::timeout, [&] {
        for (int n = 0; n < burst; ++n)
            for (auto& player : players)
                player->next();
    });
    // An interval of 0 fires once per turn of the event loop, which starts in exec, so no signal
    // precedes "ready".
    turn.start(0);
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}

#include "main.moc"
