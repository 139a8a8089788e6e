#include "MprisFollower.h"

#include "MprisPlayers.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include <cstdio>

namespace {

// Larger pictures are not worth a line of several megabytes.
constexpr qint64 maxArtworkBytes = 8 * 1024 * 1024;

const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

} // namespace

MprisFollower::MprisFollower(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {
    // Players announce a change as several signals in a row; one line covers them all.
    writeTimer_.setSingleShot(true);
    writeTimer_.setInterval(40);
    connect(&writeTimer_, &QTimer::timeout, this, &MprisFollower::write);
}

void MprisFollower::start() {
    sinceStart_.start();
    bus_.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                 SLOT(onNameOwnerChanged(QString, QString, QString)));
    bus_.connect(QString(), Mpris::objectPath, propertiesInterface,
                 QStringLiteral("PropertiesChanged"), this,
                 SLOT(onPropertiesChanged(QString, QVariantMap, QStringList, QDBusMessage)));
    const QDBusReply<QStringList> names = bus_.interface()->registeredServiceNames();
    if (names.isValid()) {
        for (const QString& name : names.value()) {
            if (!name.startsWith(Mpris::prefix)) continue;
            const QDBusReply<QString> owner = bus_.interface()->serviceOwner(name);
            addPlayer(name, owner.isValid() ? owner.value() : QString());
        }
    }
    // Tell the reader the state even when no player is there.
    scheduleWrite();
}

void MprisFollower::onNameOwnerChanged(const QString& name, const QString& oldOwner,
                                       const QString& newOwner) {
    if (!name.startsWith(Mpris::prefix)) return;
    if (newOwner.isEmpty()) {
        players_.remove(name);
        if (active_ == name) active_.clear();
        chooseActive();
        scheduleWrite();
        return;
    }
    if (oldOwner.isEmpty() || !players_.contains(name)) {
        addPlayer(name, newOwner);
    } else {
        players_[name].owner = newOwner;
        refresh(name);
    }
}

void MprisFollower::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                        const QStringList& invalidated,
                                        const QDBusMessage& message) {
    if (interface != Mpris::playerInterface) return;
    for (auto it = players_.begin(); it != players_.end(); ++it) {
        if (it->owner != message.service()) continue;
        applyPlayerProperties(*it, changed);
        if (invalidated.contains(QStringLiteral("Metadata")) ||
            invalidated.contains(QStringLiteral("PlaybackStatus")))
            refresh(it->busName);
        chooseActive();
        scheduleWrite();
    }
}

void MprisFollower::addPlayer(const QString& busName, const QString& owner) {
    Player& player = players_[busName];
    player.busName = busName;
    player.owner = owner;
    refresh(busName);
}

void MprisFollower::refresh(const QString& busName) {
    for (const QString& interface : {Mpris::rootInterface, Mpris::playerInterface}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            busName, Mpris::objectPath, propertiesInterface, QStringLiteral("GetAll"));
        call << interface;
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 3000), this);
        ++outstandingReads_;
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, busName, interface](QDBusPendingCallWatcher* w) {
                    w->deleteLater();
                    --outstandingReads_;
                    scheduleWrite();
                    const QDBusPendingReply<QVariantMap> reply = *w;
                    auto it = players_.find(busName);
                    if (reply.isError() || it == players_.end()) return;
                    if (interface == Mpris::rootInterface) {
                        it->desktopEntry =
                            reply.value().value(QStringLiteral("DesktopEntry")).toString();
                    } else {
                        applyPlayerProperties(*it, reply.value());
                    }
                    chooseActive();
                    scheduleWrite();
                });
    }
}

void MprisFollower::applyPlayerProperties(Player& player, const QVariantMap& properties) {
    bool changed = false;
    const auto status = properties.constFind(QStringLiteral("PlaybackStatus"));
    if (status != properties.constEnd()) {
        const QString value = status->toString();
        if (value == QStringLiteral("Playing") && player.status != value)
            player.playingSince = ++clock_;
        changed = changed || player.status != value;
        player.status = value;
    }
    const auto metadata = properties.constFind(QStringLiteral("Metadata"));
    if (metadata != properties.constEnd()) {
        player.metadata = Mpris::toMap(*metadata);
        changed = true;
    }
    if (changed) player.lastActive = ++clock_;
}

void MprisFollower::chooseActive() {
    auto isPlaying = [](const Player& p) { return p.status == QStringLiteral("Playing"); };
    const auto current = players_.constFind(active_);
    if (current != players_.constEnd() && isPlaying(*current)) return;

    const Player* best = nullptr;
    for (const Player& p : players_) {
        if (isPlaying(p) && (!best || p.playingSince > best->playingSince)) best = &p;
    }
    if (!best && current != players_.constEnd()) return;
    if (!best) {
        for (const Player& p : players_) {
            if (!best || p.lastActive > best->lastActive) best = &p;
        }
    }
    active_ = best ? best->busName : QString();
}

void MprisFollower::scheduleWrite() {
    if (!writeTimer_.isActive()) writeTimer_.start();
}

QJsonObject MprisFollower::payloadFor(const Player& player) {
    const QVariantMap& m = player.metadata;
    QJsonObject payload;
    auto put = [&](const char* key, const QString& value) {
        if (!value.isEmpty()) payload.insert(QLatin1String(key), value);
    };
    put("title", Mpris::text(m.value(QStringLiteral("xesam:title"))));
    put("artist", Mpris::text(m.value(QStringLiteral("xesam:artist"))));
    put("album", Mpris::text(m.value(QStringLiteral("xesam:album"))));
    put("albumArtist", Mpris::text(m.value(QStringLiteral("xesam:albumArtist"))));
    put("bundleIdentifier", Mpris::bundleIdFor(player.busName, player.desktopEntry));
    payload.insert(QStringLiteral("playing"), player.status == QStringLiteral("Playing"));
    const qlonglong length = m.value(QStringLiteral("mpris:length")).toLongLong();
    if (length > 0) payload.insert(QStringLiteral("duration"), double(length) / 1e6);

    loadArtwork(Mpris::text(m.value(QStringLiteral("mpris:artUrl"))));
    if (!artBase64_.isEmpty())
        payload.insert(QStringLiteral("artworkData"), QString::fromLatin1(artBase64_));
    return payload;
}

void MprisFollower::loadArtwork(const QString& url) {
    if (url == artUrl_) return;
    artUrl_ = url;
    artBase64_.clear();
    if (artReply_) artReply_->abort();
    const QUrl parsed(url);
    if (parsed.isLocalFile()) {
        QFile file(parsed.toLocalFile());
        if (file.open(QIODevice::ReadOnly) && file.size() <= maxArtworkBytes)
            artBase64_ = file.readAll().toBase64();
        return;
    }
    if (parsed.scheme() != QStringLiteral("http") && parsed.scheme() != QStringLiteral("https"))
        return;
    if (!network_) network_ = new QNetworkAccessManager(this);
    QNetworkRequest request(parsed);
    request.setTransferTimeout(8000);
    QNetworkReply* reply = network_->get(request);
    artReply_ = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] {
        reply->deleteLater();
        if (url != artUrl_ || reply->error() != QNetworkReply::NoError) return;
        const QByteArray bytes = reply->read(maxArtworkBytes + 1);
        if (bytes.isEmpty() || bytes.size() > maxArtworkBytes) return;
        artBase64_ = bytes.toBase64();
        scheduleWrite();
    });
}

void MprisFollower::write() {
    // Without this the reader would first hear "nothing plays" from a player that does play.
    if (!wroteAny_ && outstandingReads_ > 0 && sinceStart_.elapsed() < 1500) {
        writeTimer_.start();
        return;
    }
    const auto active = players_.constFind(active_);
    const QJsonObject payload = active == players_.constEnd() ? QJsonObject() : payloadFor(*active);

    QJsonObject line{{QStringLiteral("type"), QStringLiteral("data")}};
    if (!wroteAny_) {
        line.insert(QStringLiteral("diff"), false);
        line.insert(QStringLiteral("payload"), payload);
    } else {
        QJsonObject diff;
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            if (lastPayload_.value(it.key()) != it.value()) diff.insert(it.key(), it.value());
        }
        for (auto it = lastPayload_.begin(); it != lastPayload_.end(); ++it) {
            if (!payload.contains(it.key())) diff.insert(it.key(), QJsonValue::Null);
        }
        if (diff.isEmpty()) return;
        line.insert(QStringLiteral("diff"), true);
        line.insert(QStringLiteral("payload"), diff);
    }
    wroteAny_ = true;
    lastPayload_ = payload;
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}
