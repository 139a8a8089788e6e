#include "MprisFollower.h"

#include "MprisPlayers.h"

#include "core/PlayerIdentity.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include <cstdio>
#include <optional>

namespace {

// Larger pictures are not worth a line of several megabytes.
constexpr qint64 maxArtworkBytes = 8 * 1024 * 1024;

const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// The file an art address names on this machine: a file URL (its host empty or "localhost"), or
// the bare absolute path some players send.
QString localArtworkPath(const QString& url) {
    if (url.startsWith(u'/')) return url;
    QUrl parsed(url);
    if (parsed.scheme() != QStringLiteral("file")) return QString();
    if (parsed.host() == QStringLiteral("localhost")) parsed.setHost(QString());
    return parsed.toLocalFile();
}

// The picture carried inside a "data:" address (base64 or percent-encoded).
std::optional<QByteArray> dataUrlBytes(const QString& url) {
    if (!url.startsWith(QStringLiteral("data:"), Qt::CaseInsensitive)) return std::nullopt;
    const qsizetype comma = url.indexOf(u',');
    if (comma < 0) return QByteArray();
    const QByteArray body = QByteArray::fromPercentEncoding(url.mid(comma + 1).toUtf8());
    if (url.left(comma).endsWith(QStringLiteral(";base64"), Qt::CaseInsensitive))
        return QByteArray::fromBase64(body);
    return body;
}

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
    // The library's own notice that the connection has ended.
    bus_.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                 QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), this,
                 SLOT(onDisconnected()));
    bus_.registerObject(Mpris::adapterPath, this, QDBusConnection::ExportScriptableSlots);
    // A newer stream takes the name over from an older one left behind.
    bus_.interface()->registerService(Mpris::adapterService,
                                      QDBusConnectionInterface::ReplaceExistingService,
                                      QDBusConnectionInterface::AllowReplacement);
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

void MprisFollower::onDisconnected() {
    emit busLost();
}

QString MprisFollower::ActivePlayer() const {
    return active_;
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
    put("bundleIdentifier", PlayerIds::bundleIdFor(player.desktopEntry, player.busName));
    payload.insert(QStringLiteral("playing"), player.status == QStringLiteral("Playing"));
    const qlonglong length = m.value(QStringLiteral("mpris:length")).toLongLong();
    if (length > 0) payload.insert(QStringLiteral("duration"), double(length) / 1e6);

    loadArtwork(Mpris::text(m.value(QStringLiteral("mpris:artUrl"))));
    if (!artBase64_.isEmpty())
        payload.insert(QStringLiteral("artworkData"), QString::fromLatin1(artBase64_));
    return payload;
}

void MprisFollower::loadArtwork(const QString& url) {
    const QString path = localArtworkPath(url);
    // Some players rewrite one file for every track, so a local picture is known by its size and
    // time as well as by its address.
    QString key = url;
    if (!path.isEmpty()) {
        const QFileInfo info(path);
        key += u'\n' + QString::number(info.size()) + u'\n' +
               QString::number(info.lastModified().toMSecsSinceEpoch());
    }
    if (key == artUrl_) return;
    artUrl_ = key;
    artBase64_.clear();
    if (artReply_) artReply_->abort();

    if (!path.isEmpty()) {
        QFile file(path);
        if (QFileInfo(path).isFile() && file.size() <= maxArtworkBytes &&
            file.open(QIODevice::ReadOnly))
            artBase64_ = file.readAll().toBase64();
        return;
    }
    if (const auto inline_ = dataUrlBytes(url)) {
        if (!inline_->isEmpty() && inline_->size() <= maxArtworkBytes)
            artBase64_ = inline_->toBase64();
        return;
    }
    const QUrl parsed(url);
    if (parsed.scheme() != QStringLiteral("http") && parsed.scheme() != QStringLiteral("https"))
        return;
    if (!network_) network_ = new QNetworkAccessManager(this);
    QNetworkRequest request(parsed);
    request.setTransferTimeout(8000);
    QNetworkReply* reply = network_->get(request);
    artReply_ = reply;
    connect(reply, &QNetworkReply::readyRead, this, [reply] {
        if (reply->bytesAvailable() > maxArtworkBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, key] {
        reply->deleteLater();
        if (key != artUrl_ || reply->error() != QNetworkReply::NoError) return;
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
