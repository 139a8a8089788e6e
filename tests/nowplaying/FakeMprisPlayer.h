/*
 * Keeps tracks, position and status in one player object and shows them on D-Bus through two
 * adaptors, one for the root interface and one for playback. The adaptors hold no state of their
 * own: their getters read from the player, and the slots that change something end in setTrack()
 * or setStatus(), which also broadcast the change. Tests steer the player with the same two
 * setters. Clients can find it by name only once publish() has succeeded.
 */
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

// A media player on a D-Bus bus as MPRIS describes one, answering on the main thread.
class FakeMprisPlayer : public QObject {
    Q_OBJECT
public:
    struct Track {
        QString title;
        QStringList artists;
        QString album;
        QString artUrl;
        // Sends the album inside one variant too many, as some players do.
        bool wrapAlbum = false;
        // xesam:url and xesam:contentCreated, sent when not empty.
        QString url{};
        QString contentCreated{};
    };

    // Connects to the bus at `address` under a private connection name.
    FakeMprisPlayer(const QString& address, const QString& busSuffix, const QString& desktopEntry,
                    QList<Track> tracks);
    ~FakeMprisPlayer() override;

    // Returns false and fills `error`, which must not be null, when the connection, the object or
    // the name fails.
    bool publish(QString* error);
    // Announces the metadata even when the index is the current one, so a test can send a change
    // that alters nothing.
    void setTrack(int index);
    void setStatus(const QString& status);

    int trackIndex() const { return index_; }
    // Counts calls that came through the adaptor only; setTrack() and setStatus() called directly
    // leave both counters alone.
    int nextCalls = 0;
    int playPauseCalls = 0;

    QString identity() const { return QStringLiteral("Fake Player"); }
    QString desktopEntry() const { return desktopEntry_; }
    QString status() const { return status_; }
    QVariantMap metadata() const;

private:
    void announce(const QVariantMap& changed);

    // Must stay declared before bus_, which is initialised from it.
    QString connectionName_;
    QDBusConnection bus_;
    QString busSuffix_;
    QString desktopEntry_;
    QList<Track> tracks_;
    int index_ = 0;
    QString status_ = QStringLiteral("Playing");
};

class FakeMprisRootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(bool CanQuit READ no)
    Q_PROPERTY(bool CanRaise READ no)
public:
    // The player is both parent and data source, so the adaptor never outlives the object it reads
    // from.
    explicit FakeMprisRootAdaptor(FakeMprisPlayer* player)
        : QDBusAbstractAdaptor(player), player_(player) {}
    QString identity() const { return player_->identity(); }
    QString desktopEntry() const { return player_->desktopEntry(); }
    // One getter serves both Can… properties of this interface.
    bool no() const { return false; }

public slots:
    void Raise() {}
    void Quit() {}

private:
    FakeMprisPlayer* player_;
};

class FakeMprisPlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(bool CanGoNext READ yes)
    Q_PROPERTY(bool CanPlay READ yes)
    Q_PROPERTY(bool CanPause READ yes)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit FakeMprisPlayerAdaptor(FakeMprisPlayer* player)
        : QDBusAbstractAdaptor(player), player_(player) {}
    QString playbackStatus() const { return player_->status(); }
    QVariantMap metadata() const { return player_->metadata(); }
    bool yes() const { return true; }

public slots:
    void Next();
    // Accepted but without effect: no track change, no signal, no count.
    void Previous() {}
    void PlayPause();
    // Unlike PlayPause, these three set a fixed status whatever the current one is, and announce
    // it each time.
    void Play() { player_->setStatus(QStringLiteral("Playing")); }
    void Pause() { player_->setStatus(QStringLiteral("Paused")); }
    void Stop() { player_->setStatus(QStringLiteral("Stopped")); }

private:
    FakeMprisPlayer* player_;
};
