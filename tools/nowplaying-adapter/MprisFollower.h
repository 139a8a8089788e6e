#pragma once

#include "base/Dispatch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantMap>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// Follows the MPRIS players on the session bus and writes one JSON line for every change of the
// active player's state: the first line whole, later lines as differences (a member set to null
// is gone). A change is written at once unless a line went out within the coalescing window;
// changes within it wait for the window's end and go out together, as one line.
class MprisFollower : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.murvale.NowPlayingAdapter")
public:
    static constexpr double coalescingWindow = 0.040;
    // How long a track's line waits for a local picture still being read; a slower file is sent
    // on a line of its own once read.
    static constexpr double localArtworkWait = 0.050;
    // How long the first line waits for the players' properties to be read.
    static constexpr double firstLineWait = 1.5;

    using LineWriter = std::function<void(const QByteArray& line)>;
    // Reads a local picture file, or the cover of a local audio file, on a worker thread.
    using PictureReader = std::function<QByteArray(const QString& path, bool audioFile)>;
    // Lines go to `writeLine` (each ends in a line feed), by default to standard output; local
    // pictures are read with `readPicture`, by default with LocalArtwork.
    explicit MprisFollower(const QDBusConnection& bus, LineWriter writeLine = {},
                           PictureReader readPicture = {}, QObject* parent = nullptr);
    void start();

signals:
    // The connection to the bus is gone for good: nothing more will ever be heard.
    void busLost();
    // A player's state changed (or was read); its line follows, at once or after the window.
    void changeSeen();

public slots:
    // The bus name of the player the lines describe (empty when none): "send" runs as a process
    // of its own and asks here, so that a command reaches the player the user sees.
    Q_SCRIPTABLE QString ActivePlayer() const;

private slots:
    void onDisconnected();
    void onNameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                             const QStringList& invalidated, const QDBusMessage& message);

private:
    struct Player {
        QString busName;
        QString owner;
        QString desktopEntry;
        QString status;
        QVariantMap metadata;
        // Counts changes of the metadata, so that a local picture is read again for a new track.
        quint64 metadataSerial = 0;
        // Order stamps: when it last started playing, and when anything last happened to it.
        quint64 playingSince = 0;
        quint64 lastActive = 0;
    };

    // A read of a local picture on the worker: a picture file, or the cover of an audio file.
    struct LocalRead {
        QString key;
        QString path;
        bool audioFile = false;
    };

    void addPlayer(const QString& busName, const QString& owner);
    void refresh(const QString& busName);
    void applyPlayerProperties(Player& player, const QVariantMap& properties);
    void chooseActive();
    void scheduleWrite();
    void writeDue();
    void write();
    QJsonObject payloadFor(const Player& player);
    // Players whose over-long text was reported: once each.
    QSet<QString> loggedLongText_;
    void requestArtwork(const Player* player);
    void startLocalRead(const LocalRead& read);
    void localReadDone(const QString& key, const QByteArray& bytes);
    void fetchRemote(const QString& url);
    // Runs `work` on the main queue unless the follower is gone by then.
    std::function<void()> guarded(void (MprisFollower::*work)());

    QDBusConnection bus_;
    LineWriter writeLine_;
    PictureReader readPicture_;
    QHash<QString, Player> players_;
    QString active_;
    quint64 clock_ = 0;

    // A write is on its way (at once or at the window's end).
    bool writeQueued_ = false;
    double lastWriteAt_ = -1e9;
    // Property reads still on their way; the first line waits for them (a little while).
    int outstandingReads_ = 0;
    double startedAt_ = 0;
    WorkItemPtr firstLineWork_;
    WorkItemPtr artWaitWork_;
    QJsonObject lastPayload_;
    bool wroteAny_ = false;

    // The artwork of the state written: what it is known by, its bytes once known, and whether a
    // local read of it is still running.
    QString artKey_;
    QByteArray artBase64_;
    bool artLoading_ = false;
    double artRequestedAt_ = 0;
    // At most one local read runs; the latest one asked for meanwhile waits here.
    bool localReadRunning_ = false;
    std::optional<LocalRead> nextLocalRead_;

    QNetworkAccessManager* network_ = nullptr;
    QPointer<QNetworkReply> artReply_;
};
