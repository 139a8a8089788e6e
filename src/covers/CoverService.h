#pragma once

#include "base/Dispatch.h"
#include "base/JsonFile.h"
#include "base/StoreWriter.h"
#include "core/AlbumMeta.h"
#include "core/AppSettings.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// What the cover cache needs from the recommendation library: which covers belong in the pool
// folder, and a way to fetch the library's covers again after a clear.
class CoverLibrary {
public:
    virtual ~CoverLibrary() = default;
    // Cover keys whose covers belong in the pool folder. Called on the cover queue.
    virtual QSet<QString> activePoolCoverKeys() = 0;
    // Returns at once; fetches the library's missing covers in the background.
    virtual void warmUpMissingCovers() = 0;
};

// The cover cache on disk: two folders (pool and played), each with an "index.json" mapping a
// cover key to its metadata and file name. The album-wall screen saver reads the same folders,
// so folder layout, file names and modification dates are shared with it.
//
// Keys are compared under canonical equivalence: every key is brought to NFC on the way in.
class CoverService : public std::enable_shared_from_this<CoverService> {
public:
    enum class CoverPool { pool, played };

    struct Entry {
        AlbumMeta meta;
        QString file;
    };
    using Index = QHash<QString, Entry>;

    // A service of its own: reads both indexes and queues the start-up maintenance. Tests use
    // this for a fresh service per data folder. Without a library it knows no pool covers (no
    // active keys, no warm-up).
    static std::shared_ptr<CoverService> create(std::shared_ptr<const CoverSettings> settings,
                                                std::shared_ptr<CoverLibrary> library = nullptr);
    ~CoverService();
    CoverService(const CoverService&) = delete;
    CoverService& operator=(const CoverService&) = delete;

    // Waits until every lookup queued so far and everything on the cover queue has run, and the
    // indexes are written as they stand (tests, benchmarks).
    void waitUntilIdle();
    // At quit: waits at most `seconds` until the folder's "index.json" is on the disk as last
    // saved, trying a failed write once more; whether it got there. Any thread.
    bool flushIndex(CoverPool pool, double seconds) { return indexWriter(pool).flush(seconds); }

    // The bytes wait in a short line of their own until the cover queue gets to them: when the
    // queue falls behind (a slow disk, quick track changes), only the newest maxPendingStores
    // covers wait and older ones are passed over, since a cover can be fetched again.
    static constexpr std::size_t maxPendingStores = 8;
    void storeCoverData(const QByteArray& data, const AlbumMeta& meta);
    // `completion` runs on the main queue after the store, also after a failed write or when the
    // store was passed over.
    void storeCoverData(const QByteArray& data, const QString& key, const AlbumMeta& meta,
                        std::function<void()> completion = {});
    // Stores waiting for the cover queue now.
    std::size_t pendingStores();
    void noteDailyCoverKey(const QString& key);

    std::optional<QImage> cachedImage(const QString& key, bool countAsSeen = true);
    std::optional<QImage> cachedImageForAlbum(const QString& album, const QString& year,
                                              const QString& artist);
    void touchCoverForAlbum(const QString& artist, const QString& album, const QString& year);
    bool coverExists(const QString& key);
    std::optional<AlbumMeta> cachedMeta(const QString& key);

    // `completion` runs exactly once, on the cover queue.
    void clearCacheAsync(std::function<void()> completion);
    void clearCache();
    // Blocks until the clear has run. Never call it on the cover queue.
    void clearCacheAndWait();

    // Queues the pool reconciliation and returns at once.
    void reconcileCoverPools();

    using CoverCompletion = std::function<void(std::optional<QImage>, std::optional<AlbumMeta>)>;
    using MetaCompletion = std::function<void(std::optional<AlbumMeta>)>;
    // The cached cover, else the catalogue waterfall under the cover time-out; the completion
    // runs once: on the cover queue for a cached cover with its year, otherwise on the lookup
    // queue.
    void cover(const QString& artist, const QString& album, const QString& year,
               CoverCompletion completion);
    // Metadata alone: catalogue searches, then MusicBrainz; nothing cached, nothing downloaded.
    void metaOnly(const QString& artist, const QString& album, const QString& year,
                  MetaCompletion completion);

    // hash(artist part) "-" hash(album part) ".jpg", the key split at its first "|".
    static QString coverFileName(const QString& key);
    static QString folderPath(CoverPool pool);
    // Decodes an index file; nothing when any entry is malformed.
    static std::optional<Index> decodeIndex(const QByteArray& json);
    static std::optional<Index> decodeIndex(const QJsonObject& root);
    static QJsonObject indexObject(const Index& index);

    static constexpr qint64 capCheckEveryBytes = 5242880;
    static constexpr qint64 capTriggerBytes = 104857600;
    static constexpr qint64 capTargetBytes = 94371840;
    static constexpr double touchAfterSeconds = 86400;

private:
    // The "index.json" of a folder.
    static JsonFile indexFile(const QString& folder);
    // The index itself or a file of its own (a set-aside copy, a write's temporary).
    static bool isIndexFile(const QString& name);

    CoverService(std::shared_ptr<const CoverSettings> settings,
                 std::shared_ptr<CoverLibrary> library);
    void loadIndexes();
    void queueStartupChain();
    // Queues work that runs only while the service still exists.
    void onQueue(std::function<void(CoverService&)> work);
    // The same on the lookup queue, where the catalogue requests wait.
    void onLookupQueue(std::function<void(CoverService&)> work);

    // What follows runs on the cover queue unless it says otherwise.
    // Any thread.
    std::optional<std::pair<Entry, CoverPool>> entryAndPool(const QString& key);
    void putEntry(const Entry& entry, const QString& key, CoverPool pool);
    void setIndexDict(const Index& index, CoverPool pool);
    Index indexCopy(CoverPool pool);
    void removeEntry(const QString& key, CoverPool pool);
    // Hands the index to its writer and returns at once.
    void saveIndex(CoverPool pool);
    StoreWriter& indexWriter(CoverPool pool) {
        return pool == CoverPool::pool ? poolIndexWriter : playedIndexWriter;
    }
    // Nothing on success, else the write error's description.
    std::optional<QString> storeRouted(const QByteArray& data, const QString& key,
                                       const AlbumMeta& meta);
    CoverPool route(const QString& key);
    // Any thread.
    std::optional<std::pair<Entry, CoverPool>>
    bestEntryForAlbum(const QString& album, const QString& year, const QString& artist);
    // Any thread: queues the touch.
    void touchCoverFile(const QString& file, CoverPool pool);
    void enforceCoverCap(CoverPool pool);
    void performClear();
    std::optional<QImage> loadImage(const Entry& entry, CoverPool pool);
    QSet<QString> activePoolCoverKeys();

    // The cache part of a lookup.
    void lookupCover(const QString& artist, const QString& album, const QString& year,
                     const CoverCompletion& completion);
    struct CachedCover {
        Entry entry;
        QImage image;
    };
    // On the lookup queue: the rest, with the cached cover that still lacks its year.
    void lookupCatalogues(const QString& artist, const QString& album, const QString& year,
                          const CoverCompletion& completion,
                          const std::optional<CachedCover>& cached);
    std::optional<AlbumMeta> lookupMeta(const QString& artist, const QString& album,
                                        const QString& year);
    std::optional<AlbumMeta> mbFallbackMeta(const QString& artist, const QString& album,
                                            const QString& year);
    std::optional<AlbumMeta> withMBYear(const std::optional<AlbumMeta>& meta, const QString& artist,
                                        const QString& album);

    void migrateLegacyCoversIfNeeded();
    void renameCoverFilesToSplitHashIfNeeded();
    void reconcileCoverPoolsInternal();

    const std::shared_ptr<const CoverSettings> settings;
    const std::shared_ptr<CoverLibrary> library;
    Index _poolIndex;
    Index _playedIndex;
    std::mutex indexLock;
    // Cover queue only.
    std::map<CoverPool, qint64> bytesSinceCapCheck{{CoverPool::pool, 0}, {CoverPool::played, 0}};
    // Cover queue only after creation.
    QSet<QString> dailyPoolKeys;
    // Stored names in their comparison form, for the fuzzy match.
    std::mutex normalizeLock;
    QHash<QString, QString> normalizeMemo;
    struct PendingStore {
        quint64 id;
        QByteArray data;
        QString key;
        AlbumMeta meta;
        std::function<void()> completion;
    };
    void runPendingStore(quint64 id);
    std::mutex pendingLock;
    std::deque<PendingStore> pending;
    quint64 nextStoreId = 0;
    // The indexes go to the disk from writers of their own, in the order the cover queue hands
    // them over; a clear hands over empty bytes, which remove the index.
    StoreWriter poolIndexWriter;
    StoreWriter playedIndexWriter;
    // Every other write, move and removal in the cover folders.
    SerialQueue queue{QStringLiteral("murvale.cover")};
    // The lookups, whose requests may each wait seconds for a catalogue: a cover already in hand
    // never waits behind them. Its work writes through `queue`. Last member: destroyed first, so
    // queued work never outlives the rest of the service.
    SerialQueue lookupQueue{QStringLiteral("murvale.cover.lookup")};
};
