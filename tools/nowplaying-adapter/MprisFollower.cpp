/*
 * Follows the media players on a D-Bus connection and reports the chosen one as lines of JSON. Bus
 * signals and property replies update the table of players, from which one active player is
 * chosen, and each change asks for a write. Writes are gathered for a short while and may be held
 * for the first replies or for a local picture; the first line carries the whole state and later
 * ones only the differences. The current picture is known by a key, and a result that arrives for
 * an older key is dropped. Only the picture reader runs on another queue, and its bytes come back
 * through the main queue before any member is touched.
 */
#include "MprisFollower.h"

#include "LocalArtwork.h"
#include "MprisPlayers.h"

#include "base/Clock.h"
#include "core/PlayerIdentity.h"
#include "core/PlayerText.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include <cstdio>

namespace {

const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// The picture carried inside a "data:" address (base64 or percent-encoded).
std::optional<QByteArray> dataUrlBytes(const QString& url) {
    // No value means the address is not of this kind, while empty bytes mean that it is but holds
    // nothing usable, such as one without a comma.
    if (!url.startsWith(QStringLiteral("data:"), Qt::CaseInsensitive)) return std::nullopt;
    const qsizetype comma = url.indexOf(u',');
    if (comma < 0) return QByteArray();
    // The percent encoding is undone first for both forms, since base64 text may have its "+", "/"
    // or "=" escaped. "data:,a%20b" gives "a b".
    const QByteArray body = QByteArray::fromPercentEncoding(url.mid(comma + 1).toUtf8());
    if (url.left(comma).endsWith(QStringLiteral(";base64"), Qt::CaseInsensitive))
        return QByteArray::fromBase64(body);
    return body;
}

QByteArray readLocalPicture(const QString& path, bool audioFile) {
    return audioFile ? LocalArtwork::forAudioFile(path) : LocalArtwork::readPicture(path);
}

void writeToStandardOutput(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Standard output is buffered in blocks when it is a pipe, so without the flush a line could
    // stay here until many more had followed.
    std::fflush(stdout);
}

} // namespace

// An empty function selects the default: lines to standard output, pictures from the local disk.
// Nothing is connected until start() is called.
MprisFollower::MprisFollower(const QDBusConnection& bus, LineWriter writeLine,
                             PictureReader readPicture, QObject* parent)
    : QObject(parent), bus_(bus),
      writeLine_(writeLine ? std::move(writeLine) : LineWriter(writeToStandardOutput)),
      readPicture_(readPicture ? std::move(readPicture) : PictureReader(readLocalPicture)) {}

void MprisFollower::start() {
    startedAt_ = Clock::monotonic();
    // The library's own notice that the connection has ended.
    bus_.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                 QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), this,
                 SLOT(onDisconnected()));
    // The object is registered before the name is claimed, so a caller that finds the name also
    // finds the object.
    bus_.registerObject(Mpris::adapterPath, this, QDBusConnection::ExportScriptableSlots);
    // A newer stream takes the name over from an older one left behind.
    bus_.interface()->registerService(Mpris::adapterService,
                                      QDBusConnectionInterface::ReplaceExistingService,
                                      QDBusConnectionInterface::AllowReplacement);
    // Both subscriptions are made before the names are listed, so a player that appears in between
    // is not missed. One seen both ways is merely read twice, as its entry is found by name.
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
            // Signals carry the sender's unique name, such as ":1.42", and not the player's
            // well-known name. The owner is kept so that they can be matched.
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
        // The name passed straight from one connection to another, for instance from ":1.5" to
        // ":1.9". The entry keeps its history, but signals must now match the new owner and the
        // properties are read afresh.
        players_[name].owner = newOwner;
        refresh(name);
    }
}

void MprisFollower::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                        const QStringList& invalidated,
                                        const QDBusMessage& message) {
    if (interface != Mpris::playerInterface) return;
    // The loop does not stop at the first match, because one connection may own several player
    // names.
    for (auto it = players_.begin(); it != players_.end(); ++it) {
        if (it->owner != message.service()) continue;
        applyPlayerProperties(*it, changed);
        // An invalidated property is announced by name without its value, so it has to be asked
        // for.
        if (invalidated.contains(QStringLiteral("Metadata")) ||
            invalidated.contains(QStringLiteral("PlaybackStatus")))
            refresh(it->busName);
        chooseActive();
        scheduleWrite();
    }
}

void MprisFollower::addPlayer(const QString& busName, const QString& owner) {
    // The entry must exist before the reads start, as their replies look it up by name and give up
    // when it is missing.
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
        // Each refresh adds two reads, one for each interface. The first line waits while this
        // count is above zero, so every finished read must take its own off again.
        ++outstandingReads_;
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, busName, interface](QDBusPendingCallWatcher* w) {
                    w->deleteLater();
                    --outstandingReads_;
                    // Asked for before the checks, so that a failed read or a vanished player also
                    // releases a first line that waits for it. The write itself runs later from
                    // the main queue, after the values below have been applied.
                    scheduleWrite();
                    const QDBusPendingReply<QVariantMap> reply = *w;
                    // The player is looked up again by name, because it may have left the bus
                    // while the read was under way.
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

// Takes a full set of properties or only the changed ones; what is absent keeps its old value.
void MprisFollower::applyPlayerProperties(Player& player, const QVariantMap& properties) {
    bool changed = false;
    const auto status = properties.constFind(QStringLiteral("PlaybackStatus"));
    if (status != properties.constEnd()) {
        const QString value = status->toString();
        // `clock_` is a counter, not a time. Only the step into "Playing" is stamped, so a
        // repeated "Playing" does not make a player look newer. If A starts and then B, A gets 1
        // and B gets 3, since each start also uses up a number for lastActive.
        if (value == QStringLiteral("Playing") && player.status != value)
            player.playingSince = ++clock_;
        changed = changed || player.status != value;
        player.status = value;
    }
    const auto metadata = properties.constFind(QStringLiteral("Metadata"));
    if (metadata != properties.constEnd()) {
        QVariantMap next = Mpris::toMap(*metadata);
        // The serial moves only when the metadata really differs. It is part of the key of a local
        // picture, so a repeated announcement does not cause another read.
        if (next != player.metadata) ++player.metadataSerial;
        player.metadata = std::move(next);
        changed = true;
    }
    if (changed) player.lastActive = ++clock_;
}

// The active player is kept while it plays, so a second one that starts does not take over. Once
// it stops, the one that began playing last wins: with playingSince 3 and 5, the latter. If none
// plays, the current one stays, and only when it is gone does the most recently active follow.
// With no players the name becomes empty.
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

// Queued work can outlive this object; the guarded pointer turns it into nothing then.
std::function<void()> MprisFollower::guarded(void (MprisFollower::*work)()) {
    return [self = QPointer<MprisFollower>(this), work] {
        if (self) (self.data()->*work)();
    };
}

void MprisFollower::scheduleWrite() {
    emit changeSeen();
    // One queued write covers all changes up to the moment it runs, as the state is read only
    // then.
    if (writeQueued_) return;
    writeQueued_ = true;
    const double wait = lastWriteAt_ + coalescingWindow - Clock::monotonic();
    // At once means after the signals already received: a player that announces one change as
    // several signals in a row still gets one line.
    if (wait <= 0)
        MainQueue::async(guarded(&MprisFollower::writeDue));
    else
        MainQueue::after(wait, guarded(&MprisFollower::writeDue));
}

void MprisFollower::writeDue() {
    // Cleared before any early return, so that changes during a hold can queue a new attempt.
    writeQueued_ = false;
    // Without this the reader would first hear "nothing plays" from a player that does play.
    if (!wroteAny_ && outstandingReads_ > 0) {
        const double left = startedAt_ + firstLineWait - Clock::monotonic();
        if (left > 0) {
            // One timer is enough, since it only sets the latest moment. If the replies come
            // sooner, the line goes through the usual path, and the timer's later call finds no
            // difference to write.
            if (!firstLineWork_)
                firstLineWork_ = MainQueue::after(left, guarded(&MprisFollower::writeDue));
            return;
        }
    }
    const auto active = players_.constFind(active_);
    // Called before the decision to wait, because this is what starts a local read and sets
    // artLoading_.
    requestArtwork(active == players_.constEnd() ? nullptr : &*active);
    if (artLoading_) {
        const double left = artRequestedAt_ + localArtworkWait - Clock::monotonic();
        if (left > 0) {
            // The timer calls write() directly, so the line goes without its picture when the wait
            // is over.
            if (!artWaitWork_)
                artWaitWork_ = MainQueue::after(left, guarded(&MprisFollower::write));
            return;
        }
    }
    write();
}

QJsonObject MprisFollower::payloadFor(const Player& player) {
    const QVariantMap& m = player.metadata;
    QJsonObject payload;
    QStringList cut;
    auto put = [&](const char* key, const QString& value) {
        // An empty value leaves its key out altogether, which write() later reports as null if the
        // key was there before.
        if (value.isEmpty()) return;
        const QString kept = PlayerText::bounded(value);
        if (kept.size() != value.size()) cut.append(QLatin1String(key));
        payload.insert(QLatin1String(key), kept);
    };
    put("title", Mpris::text(m.value(QStringLiteral("xesam:title"))));
    put("artist", Mpris::text(m.value(QStringLiteral("xesam:artist"))));
    put("album", Mpris::text(m.value(QStringLiteral("xesam:album"))));
    put("albumArtist", Mpris::text(m.value(QStringLiteral("xesam:albumArtist"))));
    put("bundleIdentifier", PlayerIds::bundleIdFor(player.desktopEntry, player.busName));
    put("year", LocalArtwork::yearOf(Mpris::text(m.value(QStringLiteral("xesam:contentCreated")))));
    if (!cut.isEmpty()) {
        // The program's log is where the user looks; it says so once per player.
        payload.insert(QStringLiteral("textCut"), QJsonArray::fromStringList(cut));
        if (!loggedLongText_.contains(player.busName)) {
            loggedLongText_.insert(player.busName);
            std::fprintf(stderr, "%s sent over-long text (%s); cut to %d characters\n",
                         qPrintable(player.busName), qPrintable(cut.join(QStringLiteral(", "))),
                         int(PlayerText::maxFieldLength));
        }
    }
    payload.insert(QStringLiteral("playing"), player.status == QStringLiteral("Playing"));
    // The length is in microseconds: 215000000 becomes 215 seconds. A missing or unreadable value
    // converts to 0 and is left out.
    const qlonglong length = m.value(QStringLiteral("mpris:length")).toLongLong();
    if (length > 0) payload.insert(QStringLiteral("duration"), double(length) / 1e6);
    if (!artBase64_.isEmpty())
        payload.insert(QStringLiteral("artworkData"), QString::fromLatin1(artBase64_));
    return payload;
}

// Safe to repeat: with an unchanged key it returns early and keeps the picture or the read in
// progress. A new key drops the old picture at once, so it is never sent with another track.
void MprisFollower::requestArtwork(const Player* player) {
    QString key;
    QString remote;
    std::optional<LocalRead> local;
    if (player) {
        const QVariantMap& m = player->metadata;
        // A local file is read again for every track: some players rewrite one picture file.
        const QString track = player->busName + u'\n' + QString::number(player->metadataSerial);
        const QString artUrl = Mpris::text(m.value(QStringLiteral("mpris:artUrl")));
        if (!artUrl.isEmpty()) {
            if (const QString path = LocalArtwork::localPath(artUrl); !path.isEmpty()) {
                // The leading word keeps a picture read apart from an audio read of the same path.
                key = QStringLiteral("picture\n") + track + u'\n' + path;
                local = LocalRead{key, path, false};
            } else {
                // A remote or inline picture is keyed by its address alone, so tracks that share
                // the address keep it without another fetch.
                key = remote = artUrl;
            }
        } else if (const QString path =
                       LocalArtwork::localPath(Mpris::text(m.value(QStringLiteral("xesam:url"))));
                   !path.isEmpty()) {
            key = QStringLiteral("audio\n") + track + u'\n' + path;
            local = LocalRead{key, path, true};
        }
    }
    if (key == artKey_) return;
    artKey_ = key;
    artBase64_.clear();
    artLoading_ = false;
    nextLocalRead_.reset();
    // Aborting makes the reply finish right away, and its handler compares keys. The new key must
    // already be set by then.
    if (artReply_) artReply_->abort();

    if (local) {
        artLoading_ = true;
        artRequestedAt_ = Clock::monotonic();
        // One local read runs at a time. A newer request replaces the one waiting, so quick skips
        // through tracks read only the latest file after the current one.
        if (localReadRunning_)
            nextLocalRead_ = *local;
        else
            startLocalRead(*local);
        return;
    }
    if (const auto inline_ = dataUrlBytes(remote)) {
        if (!inline_->isEmpty() && inline_->size() <= LocalArtwork::maxBytes)
            artBase64_ = inline_->toBase64();
        return;
    }
    if (!remote.isEmpty()) fetchRemote(remote);
}

void MprisFollower::startLocalRead(const LocalRead& read) {
    localReadRunning_ = true;
    // Off the bus loop: a file on a slow disk must not hold the lines of other changes.
    GlobalQueue::async(QoS::Utility,
                       [self = QPointer<MprisFollower>(this), reader = readPicture_, read] {
                           // The worker uses only its own copies of the reader and the request;
                           // `self` is not looked at until the work is back on the main queue.
                           const QByteArray bytes = reader(read.path, read.audioFile);
                           MainQueue::async([self, key = read.key, bytes] {
                               if (self) self->localReadDone(key, bytes);
                           });
                       });
}

void MprisFollower::localReadDone(const QString& key, const QByteArray& bytes) {
    localReadRunning_ = false;
    // Bytes for an earlier key are ignored, but the waiting read below must start either way.
    if (key == artKey_) {
        artBase64_ = bytes.toBase64();
        artLoading_ = false;
        // A line held for this picture goes now; otherwise the picture follows as a change.
        if (artWaitWork_)
            write();
        else if (!bytes.isEmpty())
            scheduleWrite();
    }
    if (nextLocalRead_) {
        const LocalRead next = *nextLocalRead_;
        nextLocalRead_.reset();
        startLocalRead(next);
    }
}

void MprisFollower::fetchRemote(const QString& url) {
    const QUrl parsed(url);
    if (parsed.scheme() != QStringLiteral("http") && parsed.scheme() != QStringLiteral("https"))
        return;
    if (!network_) network_ = new QNetworkAccessManager(this);
    QNetworkRequest request(parsed);
    request.setTransferTimeout(8000);
    QNetworkReply* reply = network_->get(request);
    artReply_ = reply;
    connect(reply, &QNetworkReply::readyRead, this, [reply] {
        // Nothing is read until the reply has finished, so the bytes available are all those
        // received so far. This stops an oversized download early.
        if (reply->bytesAvailable() > LocalArtwork::maxBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, key = url] {
        reply->deleteLater();
        if (key != artKey_ || reply->error() != QNetworkReply::NoError) return;
        // Asking for one byte over the limit shows whether the picture is too large.
        const QByteArray bytes = reply->read(LocalArtwork::maxBytes + 1);
        if (bytes.isEmpty() || bytes.size() > LocalArtwork::maxBytes) return;
        artBase64_ = bytes.toBase64();
        // A remote picture does not hold a line back; it follows as a difference of its own.
        scheduleWrite();
    });
}

void MprisFollower::write() {
    // Whatever led here, the line goes now, so the hold is over. Clearing the pointer also tells
    // localReadDone() that no line is waiting.
    if (artWaitWork_) artWaitWork_->cancel();
    artWaitWork_.reset();
    const auto active = players_.constFind(active_);
    const Player* player = active == players_.constEnd() ? nullptr : &*active;
    // Asked again because the timer and localReadDone() come here directly, and the active player
    // or its track may have changed during the wait.
    requestArtwork(player);
    const QJsonObject payload = player ? payloadFor(*player) : QJsonObject();

    QJsonObject line{{QStringLiteral("type"), QStringLiteral("data")}};
    if (!wroteAny_) {
        line.insert(QStringLiteral("diff"), false);
        line.insert(QStringLiteral("payload"), payload);
    } else {
        // With the title changed from "A" to "B" and the album gone, the difference is
        // {"title":"B","album":null}. The null tells the reader to forget the key.
        QJsonObject diff;
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            if (lastPayload_.value(it.key()) != it.value()) diff.insert(it.key(), it.value());
        }
        for (auto it = lastPayload_.begin(); it != lastPayload_.end(); ++it) {
            if (!payload.contains(it.key())) diff.insert(it.key(), QJsonValue::Null);
        }
        // Nothing is written and lastWriteAt_ stays as it was, so an empty change does not delay
        // the next real one.
        if (diff.isEmpty()) return;
        line.insert(QStringLiteral("diff"), true);
        line.insert(QStringLiteral("payload"), diff);
    }
    wroteAny_ = true;
    lastPayload_ = payload;
    lastWriteAt_ = Clock::monotonic();
    // Compact JSON escapes line breaks inside text, so the added one is the only one and marks the
    // end of the message.
    writeLine_(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}
