#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

class QNetworkAccessManager;
class QNetworkReply;

// Follows the MPRIS players on the session bus and writes one JSON line to standard output for
// every change of the active player's state: the first line whole, later lines as differences
// (a member set to null is gone).
class MprisFollower : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.murvale.NowPlayingAdapter")
public:
    explicit MprisFollower(const QDBusConnection& bus, QObject* parent = nullptr);
    void start();

signals:
    // The connection to the bus is gone for good: nothing more will ever be heard.
    void busLost();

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
        // Order stamps: when it last started playing, and when anything last happened to it.
        quint64 playingSince = 0;
        quint64 lastActive = 0;
    };

    void addPlayer(const QString& busName, const QString& owner);
    void refresh(const QString& busName);
    void applyPlayerProperties(Player& player, const QVariantMap& properties);
    void chooseActive();
    void scheduleWrite();
    void write();
    QJsonObject payloadFor(const Player& player);
    void loadArtwork(const QString& url);

    QDBusConnection bus_;
    QHash<QString, Player> players_;
    QString active_;
    quint64 clock_ = 0;

    QTimer writeTimer_;
    // Property reads still on their way; the first line waits for them (a little while).
    int outstandingReads_ = 0;
    QElapsedTimer sinceStart_;
    QJsonObject lastPayload_;
    bool wroteAny_ = false;

    QNetworkAccessManager* network_ = nullptr;
    QPointer<QNetworkReply> artReply_;
    // The picture's address, and for a local file also its size and time.
    QString artUrl_;
    QByteArray artBase64_;
};
