#include "recommend/RecordStore.h"

#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "core/Text.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/JsonFile.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

// A whole number, read strictly: 3 and 3.0 are, 3.5 and "3" are not.
std::optional<qint64> integral(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const qint64 low = value.toInteger(std::numeric_limits<qint64>::min());
    const qint64 high = value.toInteger(std::numeric_limits<qint64>::max());
    if (low != high) return std::nullopt;
    return low;
}

} // namespace

QJsonObject AlbumRecord::toJson() const {
    QJsonObject object{
        {QStringLiteral("artist"), artist},
        {QStringLiteral("album"), album},
        {QStringLiteral("playCount"), playCount},
        {QStringLiteral("trackTitles"), QJsonArray::fromStringList(trackTitles)},
        {QStringLiteral("totalTracks"), totalTracks},
        {QStringLiteral("lastPlayed"), lastPlayed},
    };
    if (completedAt) object.insert(QStringLiteral("completedAt"), *completedAt);
    if (trackHeardAt) {
        QJsonObject heard;
        for (auto it = trackHeardAt->cbegin(); it != trackHeardAt->cend(); ++it)
            heard.insert(it.key(), it.value());
        object.insert(QStringLiteral("trackHeardAt"), heard);
    }
    return object;
}

std::optional<AlbumRecord> AlbumRecord::fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue artist = object.value(QStringLiteral("artist"));
    const QJsonValue album = object.value(QStringLiteral("album"));
    const QJsonValue titles = object.value(QStringLiteral("trackTitles"));
    const QJsonValue lastPlayed = object.value(QStringLiteral("lastPlayed"));
    const auto playCount = integral(object.value(QStringLiteral("playCount")));
    const auto totalTracks = integral(object.value(QStringLiteral("totalTracks")));
    if (!artist.isString() || !album.isString() || !titles.isArray() || !lastPlayed.isDouble() ||
        !playCount || !totalTracks)
        return std::nullopt;

    AlbumRecord record;
    record.artist = artist.toString();
    record.album = album.toString();
    record.playCount = *playCount;
    record.totalTracks = *totalTracks;
    record.lastPlayed = lastPlayed.toDouble();
    for (const QJsonValue& title : titles.toArray()) {
        if (!title.isString()) return std::nullopt;
        record.trackTitles.append(title.toString());
    }
    // An optional key may also stand as null, which reads as absent.
    const QJsonValue completedAt = object.value(QStringLiteral("completedAt"));
    if (completedAt.isDouble()) {
        record.completedAt = completedAt.toDouble();
    } else if (!completedAt.isUndefined() && !completedAt.isNull()) {
        return std::nullopt;
    }
    const QJsonValue heardAt = object.value(QStringLiteral("trackHeardAt"));
    if (heardAt.isObject()) {
        const QJsonObject heard = heardAt.toObject();
        QHash<QString, double> times;
        times.reserve(heard.size());
        for (auto it = heard.constBegin(); it != heard.constEnd(); ++it) {
            if (!it.value().isDouble()) return std::nullopt;
            times.insert(it.key(), it.value().toDouble());
        }
        record.trackHeardAt = std::move(times);
    } else if (!heardAt.isUndefined() && !heardAt.isNull()) {
        return std::nullopt;
    }
    return record;
}

RecordStore& RecordStore::shared() {
    static RecordStore* instance = new RecordStore(AppPaths::supportDir() + "/records.json");
    return *instance;
}

RecordStore::RecordStore(QString path, Writer writer)
    : path_(std::move(path)),
      writer_(writer ? std::move(writer) : [](const QString& file, const QByteArray& bytes) {
          return AtomicFile::write(file, bytes);
      }) {
    load();
}

std::optional<QHash<QString, AlbumRecord>> RecordStore::decode(const QJsonObject& root) {
    QHash<QString, AlbumRecord> records;
    records.reserve(root.size());
    for (auto it = root.constBegin(); it != root.constEnd(); ++it) {
        auto record = AlbumRecord::fromJson(it.value());
        if (!record) return std::nullopt;
        // Keys are compared in composed form; two spellings of one key keep the later record.
        const QString key = Text::canonicalKey(it.key());
        const auto existing = records.constFind(key);
        if (existing == records.constEnd() || existing->lastPlayed < record->lastPlayed)
            records.insert(key, std::move(*record));
    }
    return records;
}

void RecordStore::load() {
    const JsonFile file(path_);
    const Result<QJsonObject> loaded = file.load();
    // A missing or unreadable file starts an empty history; one that is no JSON object was set
    // aside by the load.
    if (!loaded) return;
    auto decoded = decode(loaded.value());
    if (!decoded) {
        // One malformed record spoils the file: keep it for the user before a save replaces it.
        file.setAside();
        return;
    }
    _records = std::move(*decoded);
    for (auto it = _records.cbegin(); it != _records.cend(); ++it)
        encoded_.insert(it.key(), it.value().toJson());
}

void RecordStore::mutateRecord(const QString& key,
                               const std::function<bool(std::optional<AlbumRecord>&)>& change) {
    QByteArray bytes;
    {
        std::lock_guard lock(recordsLock);
        std::optional<AlbumRecord> record;
        if (const auto found = _records.constFind(key); found != _records.constEnd())
            record = *found;
        if (!change(record)) return;
        if (record) {
            encoded_.insert(key, record->toJson());
            _records.insert(key, std::move(*record));
        } else {
            encoded_.remove(key);
            _records.remove(key);
        }
        bytes = QJsonDocument(encoded_).toJson(QJsonDocument::Compact);
    }
    // A failed write keeps the change in memory; the next change writes the whole history again.
    writer_(path_, bytes);
}

bool RecordStore::stampCompletion(AlbumRecord& record, double now) {
    if (record.totalTracks <= 0) return false;
    const double cutoff = now - week;
    if (record.completedAt && *record.completedAt >= cutoff) return false;
    qint64 heard = 0;
    if (record.trackHeardAt) {
        for (const double at : *record.trackHeardAt) {
            if (at >= cutoff) ++heard;
        }
    }
    if (heard < record.totalTracks) return false;
    record.completedAt = now;
    return true;
}

void RecordStore::recordTrack(const TrackInfo& track) {
    if (track.album.isEmpty()) return;
    const QString key = Text::canonicalKey(albumKey(track.artist, track.album));
    // One title under canonical equivalence, however the player composed it.
    const QString title = Text::canonicalKey(track.title);
    mutateRecord(key, [&](std::optional<AlbumRecord>& record) {
        if (!record) {
            record = AlbumRecord{};
            record->artist = track.artist;
            record->album = track.album;
        }
        if (key != lastAlbumKey) {
            ++record->playCount;
            lastAlbumKey = key;
        }
        const double now = Clock::now();
        if (!title.isEmpty()) {
            if (!record->trackTitles.contains(title)) record->trackTitles.append(title);
            if (!record->trackHeardAt) record->trackHeardAt.emplace();
            record->trackHeardAt->insert(title, now);
        }
        record->lastPlayed = now;
        stampCompletion(*record, now);
        return true;
    });
}

void RecordStore::resetSession() {
    std::lock_guard lock(recordsLock);
    lastAlbumKey.clear();
}

void RecordStore::setTotalTracks(const QString& key, qint64 count) {
    if (count <= 0) return;
    mutateRecord(Text::canonicalKey(key), [&](std::optional<AlbumRecord>& record) {
        if (!record || record->totalTracks == count) return false;
        record->totalTracks = count;
        stampCompletion(*record, Clock::now());
        return true;
    });
}

std::pair<qint64, qint64> RecordStore::weeklyStats() {
    const double cutoff = Clock::now() - week;
    qint64 appreciated = 0;
    qint64 completed = 0;
    std::lock_guard lock(recordsLock);
    for (const AlbumRecord& record : std::as_const(_records)) {
        if (record.totalTracks == 1) continue;
        if (record.lastPlayed >= cutoff) ++appreciated;
        if (record.completedAt && *record.completedAt >= cutoff) ++completed;
    }
    return {appreciated, completed};
}

QList<RecordStore::RecentAlbum> RecordStore::recentAlbums(qint64 limit) {
    if (limit <= 0) return {};
    std::vector<std::pair<double, RecentAlbum>> all;
    {
        std::lock_guard lock(recordsLock);
        all.reserve(_records.size());
        for (auto it = _records.cbegin(); it != _records.cend(); ++it)
            all.push_back({it->lastPlayed, {it.key(), it->artist, it->album}});
    }
    const auto count = qsizetype(std::min<qint64>(limit, qint64(all.size())));
    // Ties go by key, so that equal times come out the same way every time.
    std::partial_sort(
        all.begin(), all.begin() + count, all.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second.key < b.second.key;
        });
    QList<RecentAlbum> recent;
    recent.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        recent.append(std::move(all[size_t(i)].second));
    return recent;
}

qint64 RecordStore::heardAlbumCount() {
    std::lock_guard lock(recordsLock);
    return _records.size();
}

QHash<QString, AlbumRecord> RecordStore::records() {
    std::lock_guard lock(recordsLock);
    return _records;
}
