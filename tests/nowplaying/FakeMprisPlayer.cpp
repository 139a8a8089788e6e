/*
 * Presents a scripted list of tracks on D-Bus and tells listeners when something changes. The
 * constructor connects and attaches the adaptors, and publish() then registers the object and its
 * name. setTrack() and setStatus() store the new state first and broadcast it through announce()
 * afterwards. Next and PlayPause calls from the bus are counted and pass through the same setters,
 * so a remote command and a direct call from a test look alike to a listener.
 */
#include "FakeMprisPlayer.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace {
const QString objectPath = QStringLiteral("/org/mpris/MediaPlayer2");
}

FakeMprisPlayer::FakeMprisPlayer(const QString& address, const QString& busSuffix,
                                 const QString& desktopEntry, QList<Track> tracks)
    : connectionName_(QStringLiteral("fake-mpris-") + busSuffix),
      bus_(QDBusConnection::connectToBus(address, connectionName_)), busSuffix_(busSuffix),
      desktopEntry_(desktopEntry), tracks_(std::move(tracks)) {
    // The adaptors become QObject children of this object, which owns them and lets ExportAdaptors
    // find them.
    new FakeMprisRootAdaptor(this);
    new FakeMprisPlayerAdaptor(this);
}

FakeMprisPlayer::~FakeMprisPlayer() {
    bus_.unregisterObject(objectPath);
    bus_.unregisterService(QStringLiteral("org.mpris.MediaPlayer2.") + busSuffix_);
    // A connection stays open while a QDBusConnection still refers to it, so the member lets go
    // before the name is dropped.
    bus_ = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(connectionName_);
}

bool FakeMprisPlayer::publish(QString* error) {
    if (!bus_.isConnected()) {
        *error = bus_.lastError().message();
        return false;
    }
    // The object comes before the name, so a client that reacts to the name can already call it.
    if (!bus_.registerObject(objectPath, this, QDBusConnection::ExportAdaptors) ||
        !bus_.registerService(QStringLiteral("org.mpris.MediaPlayer2.") + busSuffix_)) {
        *error = bus_.lastError().message();
        return false;
    }
    return true;
}

QVariantMap FakeMprisPlayer::metadata() const {
    const Track& t = tracks_.at(index_);
    QVariantMap m;
    m.insert(QStringLiteral("mpris:trackid"),
             QVariant::fromValue(QDBusObjectPath(QStringLiteral("/track/%1").arg(index_))));
    m.insert(QStringLiteral("xesam:title"), t.title);
    m.insert(QStringLiteral("xesam:artist"), t.artists);
    // Map values already travel as variants, so a QDBusVariant here arrives as a variant within a
    // variant.
    m.insert(QStringLiteral("xesam:album"),
             t.wrapAlbum ? QVariant::fromValue(QDBusVariant(t.album)) : QVariant(t.album));
    // MPRIS counts in microseconds: 180,000,000 is three minutes.
    m.insert(QStringLiteral("mpris:length"), qlonglong(180000000));
    if (!t.artUrl.isEmpty()) m.insert(QStringLiteral("mpris:artUrl"), t.artUrl);
    if (!t.url.isEmpty()) m.insert(QStringLiteral("xesam:url"), t.url);
    if (!t.contentCreated.isEmpty())
        m.insert(QStringLiteral("xesam:contentCreated"), t.contentCreated);
    return m;
}

void FakeMprisPlayer::setTrack(int index) {
    // Wraps past the end: with four tracks, Next from index 3 gives 4 % 4 = 0. Needs a non-empty
    // list and an index of zero or more.
    index_ = index % int(tracks_.size());
    announce({{QStringLiteral("Metadata"), metadata()}});
}

void FakeMprisPlayer::setStatus(const QString& status) {
    status_ = status;
    announce({{QStringLiteral("PlaybackStatus"), status}});
}

void FakeMprisPlayer::announce(const QVariantMap& changed) {
    QDBusMessage signal =
        QDBusMessage::createSignal(objectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("PropertiesChanged"));
    // The last argument lists invalidated properties; new values are sent along instead, so it is
    // empty.
    signal << QStringLiteral("org.mpris.MediaPlayer2.Player") << changed << QStringList();
    bus_.send(signal);
}

void FakeMprisPlayerAdaptor::Next() {
    ++player_->nextCalls;
    player_->setTrack(player_->trackIndex() + 1);
}

void FakeMprisPlayerAdaptor::PlayPause() {
    ++player_->playPauseCalls;
    player_->setStatus(player_->status() == QStringLiteral("Playing") ? QStringLiteral("Paused")
                                                                      : QStringLiteral("Playing"));
}
