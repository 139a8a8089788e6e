/*
 * Keeps album covers on disk in two folders and answers lookups from in-memory indexes that mirror
 * each folder's index file. A store waits in a short bounded line, is picked up on the serial
 * cover queue, routed to a folder, written, and only then entered in the index, which a separate
 * writer saves. Lookups work on copies of the indexes taken under a lock. Using a cover refreshes
 * its file date and the size cap deletes the oldest dates first, so together they evict the covers
 * unused for longest. Queued work holds weak references, so an object has to be owned by the
 * shared pointer that create() returns.
 */
#include "covers/CoverService.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/JsonFile.h"
#include "base/UserDefaults.h"
#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "core/Log.h"
#include "core/StableHash.h"
#include "core/Text.h"
#include "covers/CoverFiles.h"
#include "covers/ITunesService.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <limits>

namespace {

const QString indexFileName = QStringLiteral("index.json");
const QString dailyKeysDefaultsKey = QStringLiteral("dailyCoverPoolKeys");

// Replaces a null library, so the rest of the code can call it without a test. With no active
// keys, only the remembered daily keys route covers to the pool folder.
class NoLibrary final : public CoverLibrary {
public:
    QSet<QString> activePoolCoverKeys() override { return {}; }
    void warmUpMissingCovers() override {}
};

QString poolLogName(CoverService::CoverPool pool) {
    return pool == CoverService::CoverPool::pool ? QStringLiteral("推荐池")
                                                 : QStringLiteral("播放");
}

Result<void> writeIndex(const QString& path, const QByteArray& bytes) {
    return bytes.isEmpty() ? JsonFile(path).remove() : JsonFile(path).saveEncoded(bytes);
}

} // namespace

CoverService::CoverService(std::shared_ptr<const CoverSettings> coverSettings,
                           std::shared_ptr<CoverLibrary> lib)
    : settings(std::move(coverSettings)),
      library(lib ? std::move(lib) : std::make_shared<NoLibrary>()),
      poolIndexWriter(QStringLiteral("封面索引（推荐池）"),
                      QStringLiteral("murvale.cover.index.pool"), &writeIndex, &Log::info),
      playedIndexWriter(QStringLiteral("封面索引（播放）"),
                        QStringLiteral("murvale.cover.index.played"), &writeIndex, &Log::info) {
    const QStringList daily = UserDefaults::standard().stringList(dailyKeysDefaultsKey);
    // The set is compared by exact string, so saved keys need the same canonical form as those
    // route() is asked about.
    for (const QString& key : daily)
        dailyPoolKeys.insert(Text::canonicalKey(key));
}

CoverService::~CoverService() = default;

std::shared_ptr<CoverService> CoverService::create(std::shared_ptr<const CoverSettings> settings,
                                                   std::shared_ptr<CoverLibrary> library) {
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<CoverService> service(
        new CoverService(std::move(settings), std::move(library)));
    // These steps stay outside the constructor because weak_from_this() is empty until a shared
    // pointer owns the object, and work queued then would be dropped. Loading comes first so that
    // the start-up passes find the stored entries.
    service->loadIndexes();
    service->queueStartupChain();
    return service;
}

QSet<QString> CoverService::activePoolCoverKeys() {
    QSet<QString> keys;
    for (const QString& key : library->activePoolCoverKeys())
        keys.insert(Text::canonicalKey(key));
    return keys;
}

void CoverService::waitUntilIdle() {
    // A lookup starts on the cover queue, goes on to the lookup queue and stores on the cover
    // queue again.
    queue.drain();
    lookupQueue.drain();
    queue.drain();
    // The writers come after the queues, because the stores drained above are what hand them the
    // final indexes.
    poolIndexWriter.flush(std::numeric_limits<double>::infinity());
    playedIndexWriter.flush(std::numeric_limits<double>::infinity());
}

void CoverService::onQueue(std::function<void(CoverService&)> work) {
    // A weak pointer lets the service be destroyed while work still waits. Once an item starts,
    // the locked pointer keeps the service alive until it ends; an item that finds the service
    // gone does nothing.
    std::weak_ptr<CoverService> weak = weak_from_this();
    queue.async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void CoverService::onLookupQueue(std::function<void(CoverService&)> work) {
    std::weak_ptr<CoverService> weak = weak_from_this();
    lookupQueue.async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void CoverService::loadIndexes() {
    for (CoverPool pool : {CoverPool::pool, CoverPool::played}) {
        const JsonFile file = indexFile(folderPath(pool));
        const auto object = file.load();
        // A file that cannot be loaded leaves this folder's index empty, and the other folder is
        // still read.
        if (!object) continue;
        if (auto index = decodeIndex(object.value())) {
            setIndexDict(*index, pool);
        } else {
            // Kept for the user rather than overwritten by the next save.
            file.setAside();
        }
    }
}

void CoverService::queueStartupChain() {
    // All passes form one queue item, so no store can land between them. The cap checks come last
    // and therefore measure the folders as the earlier passes left them.
    onQueue([](CoverService& self) {
        self.migrateLegacyCoversIfNeeded();
        self.renameCoverFilesToSplitHashIfNeeded();
        self.reconcileCoverPoolsInternal();
        self.enforceCoverCap(CoverPool::pool);
        self.enforceCoverCap(CoverPool::played);
    });
}

QString CoverService::coverFileName(const QString& key) {
    // For the key "a|b|c" the artist part is "a" and the album part "b|c". A key without a bar is
    // hashed whole as the artist, with an empty album part.
    const qsizetype bar = key.indexOf(u'|');
    const QString artist = bar < 0 ? key : key.left(bar);
    const QString album = bar < 0 ? QString() : key.mid(bar + 1);
    return stableHashHex(artist) + u'-' + stableHashHex(album) + QStringLiteral(".jpg");
}

QString CoverService::folderPath(CoverPool pool) {
    return pool == CoverPool::pool ? AppPaths::coversPoolDir() : AppPaths::coversPlayedDir();
}

JsonFile CoverService::indexFile(const QString& folder) {
    return JsonFile(folder + u'/' + indexFileName);
}

bool CoverService::isIndexFile(const QString& name) {
    return name == indexFileName || JsonFile::isSideFile(name, indexFileName);
}

std::optional<CoverService::Index> CoverService::decodeIndex(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return decodeIndex(doc.object());
}

std::optional<CoverService::Index> CoverService::decodeIndex(const QJsonObject& root) {
    Index index;
    for (auto it = root.begin(); it != root.end(); ++it) {
        // One bad entry rejects the whole index. Skipping it instead would load a partial index,
        // and the next save would then lose the skipped entry for good.
        if (!it.value().isObject()) return std::nullopt;
        const QJsonObject object = it.value().toObject();
        const QJsonValue metaValue = object.value(QStringLiteral("meta"));
        const QJsonValue fileValue = object.value(QStringLiteral("file"));
        if (!metaValue.isObject() || !fileValue.isString()) return std::nullopt;
        auto meta = AlbumMeta::fromJson(metaValue.toObject());
        // A file name must stay inside its folder and never name the index or a file of its own,
        // whatever the index says: the passes move and delete what it names.
        const QString file = fileValue.toString();
        if (!meta || !CoverFiles::isBareFileName(file) || isIndexFile(file)) return std::nullopt;
        // Keys that differ only in their Unicode form become one entry here, and the one met last
        // wins.
        index.insert(Text::canonicalKey(it.key()), Entry{*meta, file});
    }
    return index;
}

QJsonObject CoverService::indexObject(const Index& index) {
    QJsonObject root;
    for (auto it = index.begin(); it != index.end(); ++it) {
        root.insert(it.key(), QJsonObject{{QStringLiteral("meta"), it->meta.toJson()},
                                          {QStringLiteral("file"), it->file}});
    }
    return root;
}

std::optional<std::pair<CoverService::Entry, CoverService::CoverPool>>
CoverService::entryAndPool(const QString& key) {
    // The pool index is asked first, so a key present in both resolves to the pool folder. The
    // result is a copy and stays valid when the index changes afterwards.
    const QString k = Text::canonicalKey(key);
    for (CoverPool pool : {CoverPool::pool, CoverPool::played}) {
        const Index copy = indexCopy(pool);
        auto it = copy.constFind(k);
        if (it != copy.constEnd()) return std::make_pair(*it, pool);
    }
    return std::nullopt;
}

void CoverService::putEntry(const Entry& entry, const QString& key, CoverPool pool) {
    std::lock_guard lock(indexLock);
    (pool == CoverPool::pool ? _poolIndex : _playedIndex).insert(Text::canonicalKey(key), entry);
}

void CoverService::setIndexDict(const Index& index, CoverPool pool) {
    std::lock_guard lock(indexLock);
    (pool == CoverPool::pool ? _poolIndex : _playedIndex) = index;
}

CoverService::Index CoverService::indexCopy(CoverPool pool) {
    std::lock_guard lock(indexLock);
    // QHash shares its data until one side is modified, so the copy is cheap and the lock is held
    // briefly. Callers can walk their snapshot while other threads change the index.
    return pool == CoverPool::pool ? _poolIndex : _playedIndex;
}

void CoverService::removeEntry(const QString& key, CoverPool pool) {
    std::lock_guard lock(indexLock);
    (pool == CoverPool::pool ? _poolIndex : _playedIndex).remove(Text::canonicalKey(key));
}

void CoverService::saveIndex(CoverPool pool) {
    // A failed write is kept and retried; the cover queue never waits for one.
    const JsonFile file = indexFile(folderPath(pool));
    // The index is encoded here, so the writer receives a fixed snapshot. A change made afterwards
    // reaches the disk only through another call.
    indexWriter(pool).put(file.path(), file.encode(indexObject(indexCopy(pool))));
}

CoverService::CoverPool CoverService::route(const QString& key) {
    // The key has to be canonical already. The daily set is tried first because asking the library
    // builds a fresh set of keys on each call.
    if (dailyPoolKeys.contains(key)) return CoverPool::pool;
    if (activePoolCoverKeys().contains(key)) return CoverPool::pool;
    return CoverPool::played;
}

std::optional<QString> CoverService::storeRouted(const QByteArray& data, const QString& rawKey,
                                                 const AlbumMeta& meta) {
    const QString key = Text::canonicalKey(rawKey);
    const CoverPool pool = route(key);
    const QString name = coverFileName(key);
    // The file is written before the index is touched, so a failed write returns with the previous
    // entry still in place and no entry added for a file that was not written.
    if (auto error = CoverFiles::writeAtomically(folderPath(pool) + u'/' + name, data))
        return error;

    if (auto existing = entryAndPool(key)) {
        // Both names refer to the copy held in `existing`, so removeEntry() cannot invalidate
        // them.
        const auto& [oldEntry, oldPool] = *existing;
        // With the same folder and the same name, the write above has already replaced the old
        // file, and removing it would delete the new cover. Otherwise the old copy goes, so a key
        // does not stay in both folders.
        if (oldPool != pool || oldEntry.file != name) {
            CoverFiles::remove(folderPath(oldPool) + u'/' + oldEntry.file);
            removeEntry(key, oldPool);
            saveIndex(oldPool);
        }
    }
    putEntry(Entry{meta, name}, key, pool);
    saveIndex(pool);

    // A cap check lists the whole folder, so it runs only after 5 MiB of stores to that folder.
    // With covers of 512 KiB, the tenth reaches 5242880 bytes and triggers it. Between checks the
    // folder may therefore exceed the cap trigger.
    qint64& written = bytesSinceCapCheck[pool];
    written += data.size();
    if (written >= capCheckEveryBytes) {
        written = 0;
        enforceCoverCap(pool);
    }
    return std::nullopt;
}

void CoverService::storeCoverData(const QByteArray& data, const AlbumMeta& meta) {
    storeCoverData(data, albumKey(meta.artist, meta.album), meta);
}

void CoverService::storeCoverData(const QByteArray& data, const QString& key, const AlbumMeta& meta,
                                  std::function<void()> completion) {
    std::optional<PendingStore> passedOver;
    quint64 id = 0;
    {
        std::lock_guard lock(pendingLock);
        id = nextStoreId++;
        pending.push_back(PendingStore{id, data, key, meta, std::move(completion)});
        // The test follows the push, so a ninth store drops the one at the front. Since each call
        // adds one, dropping one is enough to restore the limit.
        if (pending.size() > maxPendingStores) {
            passedOver = std::move(pending.front());
            pending.pop_front();
        }
    }
    // Logging and the hand-over of the completion happen after the lock is released, so other
    // threads can add stores meanwhile.
    if (passedOver) {
        Log::info(QStringLiteral("封面待写积压，略过较早的一张：") + passedOver->key);
        if (passedOver->completion) MainQueue::async(std::move(passedOver->completion));
    }
    // The work carries only the id, while the bytes stay in the line. A store that is passed over
    // thus frees its bytes early, and its queued item later finds nothing to do.
    onQueue([id](CoverService& self) { self.runPendingStore(id); });
}

void CoverService::runPendingStore(quint64 id) {
    std::optional<PendingStore> store;
    {
        std::lock_guard lock(pendingLock);
        const auto found = std::find_if(pending.begin(), pending.end(),
                                        [id](const PendingStore& p) { return p.id == id; });
        if (found == pending.end()) return; // passed over
        // The store leaves the line before the slow write begins. It no longer counts towards the
        // limit, and the lock is free while the disk works.
        store = std::move(*found);
        pending.erase(found);
    }
    if (auto error = storeRouted(store->data, store->key, store->meta))
        Log::info(QStringLiteral("封面缓存写入失败：") + *error);
    if (store->completion) MainQueue::async(std::move(store->completion));
}

std::size_t CoverService::pendingStores() {
    std::lock_guard lock(pendingLock);
    return pending.size();
}

void CoverService::noteDailyCoverKey(const QString& rawKey) {
    onQueue([key = Text::canonicalKey(rawKey)](CoverService& self) {
        // A known key costs neither a save nor a pass over the folders. A new one changes what
        // route() answers, so a cover stored earlier under that key may now belong in the other
        // folder.
        if (self.dailyPoolKeys.contains(key)) return;
        self.dailyPoolKeys.insert(key);
        UserDefaults::standard().setStringList(dailyKeysDefaultsKey, self.dailyPoolKeys.values());
        self.reconcileCoverPoolsInternal();
    });
}

std::optional<QImage> CoverService::loadImage(const Entry& entry, CoverPool pool) {
    QImageReader reader(folderPath(pool) + u'/' + entry.file);
    // The bytes are stored as received: a ".jpg" may hold a PNG.
    reader.setDecideFormatFromContent(true);
    QImage image = reader.read();
    // A missing or undecodable file is reported as a miss; its index entry stays as it is.
    if (image.isNull()) return std::nullopt;
    return image;
}

std::optional<QImage> CoverService::cachedImage(const QString& key, bool countAsSeen) {
    auto found = entryAndPool(key);
    if (!found) return std::nullopt;
    auto image = loadImage(found->first, found->second);
    // Only a cover that really decoded is touched. Passing false for `countAsSeen` reads the image
    // without delaying its eviction.
    if (image && countAsSeen) touchCoverFile(found->first.file, found->second);
    return image;
}

// Finds a stored cover when the exact key may differ. The normalised album has to be equal. A
// requested year has to match too and scores 2, and a matching artist adds 1. For a request with a
// year, an entry with another artist scores 2 and one with the right artist scores 3, so the
// latter wins. Without a year, the artist has to match.
std::optional<std::pair<CoverService::Entry, CoverService::CoverPool>>
CoverService::bestEntryForAlbum(const QString& album, const QString& year, const QString& artist) {
    const QString wantedAlbum = ITunesService::normalize(album);
    if (wantedAlbum.isEmpty()) return std::nullopt;
    const QString wantedYear = ITunesService::sanitizedYear(year);
    const QString wantedArtist = ITunesService::normalize(artist);

    // Normalising goes through ICU; each stored name is normalised once per process.
    auto normalized = [this](const QString& text) {
        {
            std::lock_guard lock(normalizeLock);
            auto it = normalizeMemo.constFind(text);
            if (it != normalizeMemo.constEnd()) return *it;
        }
        // The lock is not held while normalising, so other threads can use the memo. Two threads
        // may both compute the same name, but they then store the same value.
        const QString value = ITunesService::normalize(text);
        std::lock_guard lock(normalizeLock);
        normalizeMemo.insert(text, value);
        return value;
    };
    const Index pool = indexCopy(CoverPool::pool);
    const Index played = indexCopy(CoverPool::played);
    std::optional<std::pair<Entry, CoverPool>> best;
    int bestScore = 0;
    auto visit = [&](const Index& index, CoverPool where) {
        for (const Entry& entry : index) {
            if (normalized(entry.meta.album) != wantedAlbum) continue;
            int score = 0;
            if (!wantedYear.isEmpty()) {
                if (entry.meta.year != wantedYear) continue;
                score = 2;
            }
            const QString entryArtist = normalized(entry.meta.artist);
            // Containment in either direction lets "abc" match "abc def". Every string contains
            // the empty one, so without the two emptiness tests a missing artist would match all
            // entries.
            if (!wantedArtist.isEmpty() && !entryArtist.isEmpty() &&
                (entryArtist == wantedArtist || entryArtist.contains(wantedArtist) ||
                 wantedArtist.contains(entryArtist)))
                score += 1;
            // Without a year, the title alone is too weak a match: different artists can have
            // albums of the same name.
            if (wantedYear.isEmpty() && score == 0) continue;
            // Only a higher score replaces the best so far, so on a tie the pool folder, visited
            // first, wins over the played one. Within one index a tie falls to hash order.
            if (!best || score > bestScore) {
                best = std::make_pair(entry, where);
                bestScore = score;
            }
        }
    };
    visit(pool, CoverPool::pool);
    visit(played, CoverPool::played);
    return best;
}

std::optional<QImage> CoverService::cachedImageForAlbum(const QString& album, const QString& year,
                                                        const QString& artist) {
    auto found = bestEntryForAlbum(album, year, artist);
    if (!found) return std::nullopt;
    auto image = loadImage(found->first, found->second);
    if (image) touchCoverFile(found->first.file, found->second);
    return image;
}

void CoverService::touchCoverForAlbum(const QString& artist, const QString& album,
                                      const QString& year) {
    auto found = entryAndPool(albumKey(artist, album));
    // The fuzzy match scans both indexes, so it is tried only after the exact key fails.
    if (!found) found = bestEntryForAlbum(album, year, artist);
    if (found) touchCoverFile(found->first.file, found->second);
}

bool CoverService::coverExists(const QString& key) {
    auto found = entryAndPool(key);
    if (!found) return false;
    const QFileInfo info(folderPath(found->second) + u'/' + found->first.file);
    // The file itself is checked, since an index entry can outlive it. An empty file counts as
    // absent, but nothing is decoded, so a damaged image still counts as present.
    return info.exists() && info.size() > 0;
}

std::optional<AlbumMeta> CoverService::cachedMeta(const QString& key) {
    auto found = entryAndPool(key);
    if (!found) return std::nullopt;
    return found->first.meta;
}

void CoverService::touchCoverFile(const QString& file, CoverPool pool) {
    onQueue([path = folderPath(pool) + u'/' + file](CoverService&) {
        const double now = Clock::now();
        const QDateTime modified = QFileInfo(path).lastModified();
        // A file dated within the last day is left alone, which spares a disk write on each
        // display: three hours of age is 10800 s, below 86400. A date in the future gives a
        // negative age and is left too, while an unreadable date falls through to the update.
        if (modified.isValid() && now - modified.toMSecsSinceEpoch() / 1000.0 < touchAfterSeconds)
            return;
        QFile handle(path);
        // Opening for reading cannot create a file, so a cover removed since the touch was queued
        // does not come back as an empty one.
        if (!handle.open(QIODevice::ReadOnly)) return;
        handle.setFileTime(QDateTime::fromMSecsSinceEpoch(qint64(now * 1000)),
                           QFileDevice::FileModificationTime);
    });
}

// Does nothing up to 100 MiB, then deletes the oldest files until at most 90 MiB remain. The gap
// keeps the next few stores from starting another round: a folder at 106 MiB loses at least 16
// MiB. The total comes from the folder rather than the index, so files without an entry count and
// can be deleted too.
void CoverService::enforceCoverCap(CoverPool pool) {
    const QDir dir(folderPath(pool));
    if (!dir.exists()) return;
    struct Item {
        QString name;
        qint64 size;
        qint64 modifiedMs;
    };
    std::vector<Item> items;
    qint64 total = 0;
    const QFileInfoList listing = dir.entryInfoList(
        QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& info : listing) {
        // The index and what belongs to it (a set-aside copy, a write's temporary) are no covers.
        if (isIndexFile(info.fileName())) continue;
        const qint64 size = info.exists() ? info.size() : 0;
        const QDateTime modified = info.lastModified();
        // A file without a readable date gets the smallest value, sorts first and is deleted
        // first.
        items.push_back({info.fileName(), size,
                         modified.isValid() ? modified.toMSecsSinceEpoch()
                                            : std::numeric_limits<qint64>::min()});
        total += size;
    }
    if (total <= capTriggerBytes) return;

    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.modifiedMs < b.modifiedMs; });
    QSet<QString> removed;
    for (const Item& item : items) {
        if (total <= capTargetBytes) break;
        // A file that cannot be deleted still takes up room, so the total is not lowered and the
        // loop goes on to newer files instead. Its index entry stays as well.
        if (auto error = CoverFiles::remove(dir.filePath(item.name))) {
            Log::info(QStringLiteral("封面缓存清理跳过（删除失败）：") + item.name + u' ' + *error);
            continue;
        }
        total -= item.size;
        removed.insert(item.name);
    }
    if (!removed.isEmpty()) {
        bool changed = false;
        {
            // The lock is taken only after the slow deletions, so lookups do not wait for the
            // disk. One that still finds a deleted cover's entry gets no image from loadImage().
            std::lock_guard lock(indexLock);
            Index& index = pool == CoverPool::pool ? _poolIndex : _playedIndex;
            for (auto it = index.begin(); it != index.end();) {
                if (removed.contains(it->file)) {
                    it = index.erase(it);
                    changed = true;
                } else {
                    ++it;
                }
            }
        }
        // saveIndex() takes `indexLock` itself, and the mutex is not recursive, so calling it
        // inside the block above would deadlock.
        if (changed) saveIndex(pool);
    }
    Log::info(QStringLiteral("封面缓存（") + poolLogName(pool) +
              QStringLiteral("）超 100MB：已清理最旧封面 ") + QString::number(removed.size()) +
              QStringLiteral(" 张，现约 ") + QString::number(total / 1048576) +
              QStringLiteral("MB"));
}

void CoverService::performClear() {
    // The indexes are emptied before the files go, so lookups on other threads miss at once
    // instead of finding entries whose files are disappearing.
    setIndexDict({}, CoverPool::pool);
    setIndexDict({}, CoverPool::played);
    bytesSinceCapCheck[CoverPool::pool] = 0;
    bytesSinceCapCheck[CoverPool::played] = 0;
    {
        // The memo grows with each new stored name it meets, so it is dropped together with the
        // entries it served.
        std::lock_guard lock(normalizeLock);
        normalizeMemo.clear();
    }
    for (CoverPool pool : {CoverPool::pool, CoverPool::played}) {
        // The index goes through its writer, behind any write still held there, which would
        // otherwise bring the cleared entries back; a write under way keeps its temporary file.
        indexWriter(pool).put(indexFile(folderPath(pool)).path(), QByteArray());
        const QDir dir(folderPath(pool));
        if (!dir.exists()) continue;
        // Files and links only: the folders hold nothing else, and a stray folder is left alone.
        const QStringList names = dir.entryList(
            QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QString& name : names) {
            // This test is narrower than isIndexFile(): the index and its temporary file are left
            // to the writer, while a set-aside copy is deleted with the covers.
            if (name == indexFileName || AtomicFile::isTemporaryOf(name, indexFileName)) continue;
            CoverFiles::remove(dir.filePath(name));
        }
    }
    Log::info(QStringLiteral("封面缓存已清理"));
    // Anything stored as a result goes through the cover queue, and so lands after this clear has
    // finished.
    library->warmUpMissingCovers();
}

void CoverService::clearCacheAsync(std::function<void()> completion) {
    // The caller waits for its completion, so it runs even when the service is gone by then.
    std::weak_ptr<CoverService> weak = weak_from_this();
    // onQueue() would drop the completion together with the clear, so the work is queued directly.
    queue.async([weak, completion = std::move(completion)] {
        if (auto self = weak.lock()) self->performClear();
        if (completion) completion();
    });
}

void CoverService::clearCache() {
    onQueue([](CoverService& self) { self.performClear(); });
}

void CoverService::clearCacheAndWait() {
    // Work queued earlier runs first. The plain pointer suffices because the caller, which holds
    // the service, is blocked until the clear ends.
    queue.sync([this] { performClear(); });
}
