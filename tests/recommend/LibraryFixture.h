#pragma once

#include "support/QtPrinters.h"
#include "support/CatalogFakes.h"
#include "support/FakeCloudService.h"

#include "base/UserDefaults.h"
#include "cloud/CloudService.h"
#include "cloud/NetHealth.h"
#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "core/ITunesText.h"
#include "covers/CoverService.h"
#include "recommend/RecommendService.h"
#include "support/VirtualClock.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>

// What the fake store lists: an album under the spelling the store uses, in the storefronts
// that carry it ("CN" means the CN artist shelf).
struct StoreAlbum {
    QString artist;
    QString album;
    QString year;
    QStringList storefronts;
    enum class Art { good, notImage, none } art = Art::good;
    QString page = QStringLiteral("https://music.example/album/1");
};

// A MusicBrainz release group the fake knows, and whether the Cover Art Archive has its front.
struct GroupRecord {
    QString artist;
    QString title;
    bool hasCover = false;
};

// The cover cache holds the library weakly: the library holds the cache.
class WeakLibrary final : public CoverLibrary {
public:
    std::weak_ptr<RecommendService> target;
    QSet<QString> activePoolCoverKeys() override {
        const auto t = target.lock();
        return t ? t->activePoolCoverKeys() : QSet<QString>();
    }
    void warmUpMissingCovers() override {
        if (const auto t = target.lock()) t->warmUpMissingCovers();
    }
};

// A library over fakes of everything outside: store, MusicBrainz, Cover Art Archive, Deezer and
// the web service, on the virtual clock with a fixed shuffle seed.
class LibraryTest : public CatalogTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The service under test, created over whatever "library.json" holds now.
    RecommendService& make(quint32 seed = 7);
    RecommendService& svc() { return *service; }

    // Store contents; replaces what was listed.
    void listInStore(const QList<StoreAlbum>& albums);
    void knowInMusicBrainz(const QList<GroupRecord>& groups);
    void setMusicBrainzUp(bool up);
    // Deezer answers every search with these results ({artist, title, cover}); "good" and
    // "text" covers are served.
    void deezerResults(const QJsonArray& data);
    static QJsonObject deezerAlbum(const QString& artist, const QString& title,
                                   const QString& cover);
    QString deezerCover(const QString& kind) const;

    // The built-in seed list the service reads.
    void writePool(const QList<PoolItem>& items);
    void writePoolBytes(const QByteArray& bytes);

    static LibraryEntry entry(const QString& artist, const QString& album,
                              const QString& status = LibraryEntry::active,
                              const QString& year = {});
    static QString libraryPath() { return AppPaths::supportDir() + "/library.json"; }
    static void writeLibrary(const LibraryState& state);
    // The file once the service's writes so far reached it.
    QByteArray libraryBytes();
    std::optional<LibraryState> diskLibrary();
    // An imported library of active albums, queued in the given order.
    static LibraryState imported(const QList<LibraryEntry>& entries);

    // Moves virtual time in steps until `done` holds or `limit` seconds passed.
    bool runUntil(const std::function<bool()>& done, double limit = 900, double step = 1.0);
    void settle() { clock->settle(); }

    QStringList logLines() const { return home.systemLog(); }
    QStringList logLinesStarting(const QString& prefix) const;
    // A compact trace of the store requests: "probe:<term>", "lookup", "album:<country>",
    // "art:<id>".
    QStringList storeTrace() const;
    int storeRequests() const { return int(itunes.requests().size()); }

    std::shared_ptr<VirtualClock> clock;
    FakeHttpServer deezer;
    FakeCloudService cloudFake;
    std::shared_ptr<NetHealth> health = std::make_shared<NetHealth>();
    std::unique_ptr<CloudService> cloud;
    std::shared_ptr<WeakLibrary> weakLibrary = std::make_shared<WeakLibrary>();
    std::shared_ptr<CoverService> covers;
    std::shared_ptr<RecommendService> service;
    QString poolPath;
    // Stands in for the library's file writer when set before make().
    std::function<Result<void>(const QString&, const QJsonObject&)> writer;
    std::mutex heardMutex;
    QList<RecommendService::HeardAlbum> heard;
    int updates = 0;

    struct Store {
        std::mutex mutex;
        QList<StoreAlbum> albums;
        QList<GroupRecord> groups;
        bool musicBrainzUp = true;
        QJsonArray deezer;
    };
    std::shared_ptr<Store> store = std::make_shared<Store>();

    // The real catalogue clients, each call recorded with the limit and pacing the service asked
    // for. Entries read "shelf 3 paced", "search HK 3 paced", "fetch 4", "paced 4 3".
    struct Calls {
        std::mutex mutex;
        QStringList list;
    };
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    QStringList catalogueCalls() {
        std::lock_guard lock(calls->mutex);
        return calls->list;
    }
    RecommendService::Catalogue recordedCatalogue();

    // Stops the recommend queue at the first store lookup of `album`, idle in virtual-time
    // terms, until release(): what the main queue did before it can then be looked at.
    void holdAt(const QString& album);
    void release();
    struct Hold {
        std::mutex mutex;
        QString album;
        std::optional<TimedWait> wait;
    };
    std::shared_ptr<Hold> hold = std::make_shared<Hold>();
};
