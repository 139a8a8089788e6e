#pragma once

#include "base/Dispatch.h"
#include "base/Result.h"
#include "base/StoreWriter.h"
#include "core/AlbumMeta.h"
#include "covers/CoverService.h"
#include "recommend/CoverRepair.h"
#include "recommend/IRecommendService.h"
#include "recommend/LibraryState.h"
#include "recommend/PoolItem.h"
#include "recommend/StyleSwap.h"
#include "recommend/SuspendedReverify.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

class CloudService;
class NetHealth;

// The library of recommended albums: seeded from the web service or the built-in list, verified
// against the store, rotated on the unpaused-time clock, reshaped by the style swap, and the
// keeper of its albums' covers.
//
// `stateLock` guards the library and the generating flag; it is held only to copy or change them,
// never across a save, a log line, a callback or a network wait. Long work (import,
// re-verification, swap, cover fetches) runs on the serial queue "murvale.recommend" and hands
// its results to the main queue. Rotation fields are main-thread only. The style swap, the cover
// repair and the re-verification are its parts: each keeps its own state and reaches the library
// only through the calls the service hands it.
class RecommendService final : public IRecommendService,
                               public CoverLibrary,
                               public std::enable_shared_from_this<RecommendService> {
public:
    using HeardAlbum = StyleSwap::HeardAlbum;

    // The catalogue calls the library makes; the real clients unless a benchmark stands them in.
    struct Catalogue {
        std::function<std::optional<AlbumMeta>(const QString& artist, const QString& album,
                                               const QString& albumAlt, const QString& year,
                                               double timeout, bool paced)>
            cnShelfMeta;
        std::function<std::optional<AlbumMeta>(
            const QString& artist, const QString& album, const QString& country, double timeout,
            const QString& year, const QString& albumAlt, bool paced)>
            searchAlbum;
        std::function<std::optional<QByteArray>(const QUrl& url, double timeout)> fetchData;
        std::function<std::optional<QByteArray>(const QUrl& url, double timeout,
                                                double minInterval)>
            fetchDataPaced;
        std::function<bool(const QString& artist, const QString& album)> releaseGroupExists;
        std::function<std::optional<QByteArray>(const QString& artist, const QString& album)>
            coverArtArchiveData;
        std::function<std::optional<QList<QJsonObject>>(const QString& query)> fetchReleaseGroups;

        static Catalogue live();
    };

    struct Dependencies {
        std::shared_ptr<const RecommendSettings> settings;
        std::function<CoverService&()> covers;
        std::function<const CloudService&()> cloud;
        std::shared_ptr<NetHealth> health;
        // The history, most recently heard first, at most `limit` albums.
        std::function<QList<HeardAlbum>(qint64 limit)> recentAlbums;
        // The built-in seed list, read anew at every use.
        QString poolPath = QStringLiteral(":/pool.json");
        // Writes "library.json"; the program replaces the file atomically, tests watch.
        std::function<Result<void>(const QString& path, const QJsonObject& library)> writer;
        // Fixes the shuffles (tests); random otherwise.
        std::optional<quint32> seed;
        Catalogue catalogue = Catalogue::live();
    };

    struct Counts {
        qint64 active = 0;
        qint64 cold = 0;
        qint64 suspended = 0;
        bool operator==(const Counts&) const = default;
    };

    using PoolMaps = ::PoolMaps;

    using Nominee = StyleSwap::Nominee;

    struct CoverData {
        QByteArray data;
        QString source;
    };

    // Cover sources as the logs name them.
    static inline const QString storeSource = QStringLiteral("商店");
    static inline const QString coverArtArchiveSource = QStringLiteral("Cover Art Archive");
    static inline const QString deezerSource = QStringLiteral("Deezer");

    static constexpr double firstColdSeconds = 2592000;
    static constexpr double repeatColdSeconds = 7776000;
    static constexpr double protectSeconds = 604800;
    static inline const QString probeQuery = QStringLiteral("releasegroup:\"murvale-probe\"");

    // A service of its own (tests): loads "library.json" and starts the rotation clock.
    static std::shared_ptr<RecommendService> create(Dependencies dependencies);
    ~RecommendService() override;
    RecommendService(const RecommendService&) = delete;
    RecommendService& operator=(const RecommendService&) = delete;

    // What the delegate calls.
    void start() override;
    void setRotatePaused(bool paused) override;
    void rotateIfNeeded() override;
    std::optional<RecItem> current() override;
    std::optional<QString> canonicalKey(const QString& artist, const QString& album,
                                        const QString& year) override;
    bool generating() override;
    void healCoverIfMissing(const RecItem& item, std::function<void()> completion) override;

    // What the cover cache calls.
    QSet<QString> activePoolCoverKeys() override;
    void warmUpMissingCovers() override;

    // What the taste service calls, from its own queue, with each new taste text.
    void performStyleSwap(const QString& taste);

    void setGenerating(bool value);
    Counts counts();
    // Seconds until the next automatic draw; nothing while the queue is empty. Main thread.
    std::optional<qint64> remainingRotateSeconds();
    // A copy of the library.
    LibraryState library();

    static bool isSingleOrEPForm(const QString& album);
    // normalize(artist) + "|" + normalize(album): the spelling-insensitive identity under which
    // cold storage is remembered.
    static QString token(const QString& artist, const QString& album);
    // The nominees of a /swap reply text; nothing when the text holds no usable JSON object.
    static std::optional<QList<Nominee>> parseAdds(const QString& text) {
        return StyleSwap::parseAdds(text);
    }
    // "https://api.deezer.com" unless MURVALE_DEEZER_BASE or the "deezerBaseURL" default says
    // otherwise.
    static QString deezerBase();

    // The library's own steps, public so that tests can take them one at a time. The two files
    // go to the disk from writers of their own (see StoreWriter): save() and writeSuspendedList()
    // return at once, on any thread.
    void save();
    void notify();
    void drawNextCore();
    void sweepExpiredCold();
    void seedPool();
    void importPool();
    void importPool(const QList<PoolItem>& items);
    PoolMaps seedPoolMaps();
    // Blocking: the recommend queue only.
    std::optional<LibraryEntry> importOne(const QString& artist, const QString& artistFallback,
                                          const QString& album, const QString& albumAlt,
                                          const QString& year, bool skipWritabilityGate);
    void writeSuspendedList();
    void reverifySuspended();
    void runStyleSwap(const QString& taste);
    std::optional<QString> fetchCoverForItem(const RecItem& item, std::function<void()> completion);
    std::optional<CoverData> fallbackCoverData(const QString& artist, const QString& album);
    std::optional<QByteArray> deezerCoverData(const QString& artist, const QString& album);

    // At quit (and in tests): wait at most `seconds` until "library.json", or the list of
    // suspended albums, is on the disk as last handed over, trying a failed write once more;
    // whether it got there. Any thread.
    bool flushLibrary(double seconds) { return libraryWriter.flush(seconds); }
    bool flushSuspendedList(double seconds) { return suspendedWriter.flush(seconds); }

    // Main thread (tests).
    bool isReverifying() const { return reverify.isRunning(); }
    bool reverifyOwed() const { return reverify.isOwed(); }
    bool isWarmingCovers() const { return coverRepair.isWarming(); }

private:
    struct StoreMatch {
        AlbumMeta meta;
        bool viaShelf = false;
    };
    using Rescue = SuspendedReverify::Rescue;
    struct ImportRun;
    struct CanonicalCandidate {
        QString key;
        QString artist; // normalised
        QString year;
    };

    explicit RecommendService(Dependencies dependencies);
    void load();
    void observeRecovery();

    // Every read and change of the library goes through these two, under `stateLock`.
    template <class F> auto readLibrary(F&& read) {
        std::lock_guard lock(stateLock);
        return read(std::as_const(_lib));
    }
    template <class F> auto changeLibrary(F&& change) {
        std::lock_guard lock(stateLock);
        ++libraryGeneration;
        return change(_lib);
    }
    // Under `stateLock`.
    QStringList shuffledActiveKeys(const LibraryState& library);
    void shuffle(QStringList& keys);

    void onQueue(std::function<void(RecommendService&)> work);
    void onMain(std::function<void(RecommendService&)> work);

    std::optional<QList<PoolItem>> readSeedList() const;
    void publishImport(const std::shared_ptr<ImportRun>& run, const QList<LibraryEntry>& added,
                       bool final);
    std::optional<StoreMatch> storeLookup(const QString& artist, const QString& album,
                                          const QString& albumAlt, const QString& year);
    // The re-verification's view of the library.
    SuspendedReverify::Library reverifyLibrary();
    void mergeRescues(const QList<Rescue>& rescued, const QStringList& failures);
    // The steps of start(), in the order it takes them.
    void dropSinglesAndEPs();
    // Entries that lost the search spelling of their artist get it back from the seed list.
    void fillSearchNamesFromSeeds();
    // A shuffled queue of the active albums when the queue is empty; true when it built one.
    bool rebuildEmptyQueue();
    // The style swap's view of the library.
    StyleSwap::Library swapLibrary();
    void publishSwap(const QList<LibraryEntry>& replaced, const QList<LibraryEntry>& adds);
    // The cover repair's view of the library.
    CoverRepair::Library repairLibrary();
    static bool decodesAsImage(const QByteArray& bytes);

    const Dependencies deps;

    // Main thread.
    double lastRotate = 0;
    bool didLaunchDraw = false;
    double rotatePausedAt = 0;

    std::mutex stateLock;
    LibraryState _lib;
    bool _generating = false;
    std::mt19937 random;
    // Counts changes, so that the canonical index is rebuilt only after one.
    quint64 libraryGeneration = 0;
    quint64 canonicalGeneration = ~quint64(0);
    QHash<QString, QList<CanonicalCandidate>> canonicalIndex;

    // Reaches the library only through the calls `swapLibrary()` gives it.
    StyleSwap styleSwap;
    CoverRepair coverRepair;
    SuspendedReverify reverify;

    // Taken around the copy and the handing over, so that an older snapshot never lands last.
    std::mutex saveLock;
    // After `deps`, whose writer stands in for the library's write.
    StoreWriter libraryWriter;
    StoreWriter suspendedWriter;

    // Last member: destroyed first, so queued work never outlives the rest of the service.
    SerialQueue queue{QStringLiteral("murvale.recommend")};
};
