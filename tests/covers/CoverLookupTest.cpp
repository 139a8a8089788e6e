/*
 * Runs cover and metadata lookups of a CoverService against fake catalogue and MusicBrainz
 * servers, then checks the outcome and the requests that led to it. A test scripts the answers per
 * storefront with serve, starts a lookup through a wrapper that turns the callback into a future,
 * and compares trace with the expected order of searches and downloads. The fixture holds the
 * service and, where timing matters, a virtual clock that await moves forward. Such a test
 * installs the clock before its first lookup, since await waits in real time without one. Settings
 * are changed through separate AppSettings objects, and the running service is expected to follow
 * them.
 */
#include "support/CatalogFakes.h"

#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "covers/CoverService.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

// The two halves are independent: a lookup can end with metadata and no image, or with neither.
struct CoverResult {
    std::optional<QImage> image;
    std::optional<AlbumMeta> meta;
};

// One scripted catalogue: what each kind of search answers, per storefront.
struct Catalogue {
    // A storefront left out of a result hash answers with an empty list, and one left out of a
    // delay hash answers without delay, because serve reads them with QHash::value.
    QHash<QString, QJsonArray> titleOnly;   // by storefront
    QHash<QString, QJsonArray> albumSearch; // by storefront
    QHash<QString, double> albumSearchDelay;
    QHash<QString, double> titleOnlyDelay;
    QJsonArray artists; // CN artist probe
    QJsonArray shelf;   // CN album listing
};

// A compact trace of what the catalogue fake saw: "title:HK", "album:US", "probe", "lookup",
// "art:/art/good.png".
QStringList trace(const FakeHttpServer& server) {
    QStringList out;
    for (const RecordedRequest& r : server.requests()) {
        // The artist probe and the title search share the /search path with the artist-and-album
        // search, so the narrower conditions have to come first; testing the path alone would
        // label all three alike.
        if (r.path == "/search" && r.queryValue("entity") == "musicArtist")
            out << "probe";
        else if (r.path == "/search" && r.queryValue("attribute") == "albumTerm")
            out << "title:" + r.queryValue("country");
        else if (r.path == "/search")
            out << "album:" + r.queryValue("country");
        else if (r.path == "/lookup")
            out << "lookup";
        else
            out << "art:" + r.path;
    }
    return out;
}

QJsonArray one(const QJsonObject& o) {
    return QJsonArray{o};
}

} // namespace

class CoverLookupTest : public CatalogTest {
protected:
    // The service is idle before the routes are set, so work begun at its creation is over by the
    // time a test scripts its answers.
    void SetUp() override {
        CatalogTest::SetUp();
        AppPaths::ensureDirs();
        service = CoverService::create(std::make_shared<AppSettings>());
        service->waitUntilIdle();
        // Empty MusicBrainz answers are the default: a lookup that falls through to it finds
        // nothing unless the test sets its own route.
        musicBrainz.route("/ws/2/release-group/", FakeReply::json(R"({"release-groups":[]})"));
        musicBrainz.route("/ws/2/release/", FakeReply::json(R"({"releases":[]})"));
        // The reply builder is meant for JSON, so the content type is overridden. The 16 x 16 size
        // lets a test recognise this picture by its width.
        itunes.route("/art/good.png", [](const RecordedRequest&) {
            FakeReply r = FakeReply::json(pngBytes(16, 16));
            r.contentType = "image/png";
            return r;
        });
        // This body arrives but does not decode as an image, so it exercises the step after a
        // download rather than the download itself.
        itunes.route("/art/bad.png", FakeReply::json("<html>not an image</html>"));
    }
    // The clock pointer is empty in tests that run in real time, hence the check. The base class
    // is torn down last, after the service has been released.
    void TearDown() override {
        if (clock) VirtualClock::uninstall();
        service.reset();
        CatalogTest::TearDown();
    }

    QString art(const QString& name) const { return itunes.baseUrl() + "/art/" + name; }

    // The handler keeps its own copy of the catalogue, so a test may pass a temporary or one local
    // to a loop pass.
    void serve(const Catalogue& c) {
        itunes.route("/search", [c](const RecordedRequest& r) {
            const QString country = r.queryValue("country");
            FakeReply reply;
            if (r.queryValue("entity") == "musicArtist") {
                reply = FakeReply::json(itunesResults(c.artists));
            } else if (r.queryValue("attribute") == "albumTerm") {
                reply = FakeReply::json(itunesResults(c.titleOnly.value(country)));
                reply.delay = c.titleOnlyDelay.value(country);
            } else {
                reply = FakeReply::json(itunesResults(c.albumSearch.value(country)));
                reply.delay = c.albumSearchDelay.value(country);
            }
            return reply;
        });
        itunes.route("/lookup", FakeReply::json(itunesResults(c.shelf)));
    }

    // The promise sits in a shared_ptr held by the callback, so it lives as long as the service
    // keeps that callback. A second completion for the same lookup would make set_value throw, so
    // the helper relies on getting exactly one.
    CoverResult cover(const QString& artist, const QString& album, const QString& year) {
        auto promise = std::make_shared<std::promise<CoverResult>>();
        auto future = promise->get_future().share();
        service->cover(artist, album, year,
                       [promise](std::optional<QImage> image, std::optional<AlbumMeta> meta) {
                           promise->set_value({std::move(image), std::move(meta)});
                       });
        return await(future);
    }

    std::optional<AlbumMeta> metaOnly(const QString& artist, const QString& album,
                                      const QString& year) {
        auto promise = std::make_shared<std::promise<std::optional<AlbumMeta>>>();
        auto future = promise->get_future().share();
        service->metaOnly(artist, album, year,
                          [promise](std::optional<AlbumMeta> meta) { promise->set_value(meta); });
        return await(future);
    }

    // With the clock installed, 400 steps of 0.25 s cover 100 virtual seconds; without it, 400
    // waits of 100 ms cover about 40 real seconds. Time moves in small steps because one finished
    // request can start the next, whose delay counts from that moment.
    template <class T> T await(const std::shared_future<T>& future) {
        for (int i = 0; i < 400 && !isReady(future); ++i) {
            if (clock)
                clock->advance(0.25);
            else
                future.wait_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(isReady(future)) << "the completion never came";
        return future.get();
    }

    // Waits for the store to finish, so the lookup that follows finds the entry in the cache
    // instead of racing with it.
    void seed(const QString& key, const AlbumMeta& meta) {
        service->storeCoverData(pngBytes(), key, meta);
        service->waitUntilIdle();
    }

    std::shared_ptr<CoverService> service;
    std::shared_ptr<VirtualClock> clock;
};

// The storefronts fail in three ways before one succeeds: HK offers a file address, which must not
// be fetched, TW a body that is no image, and US no result at all. JP then supplies the picture.
// Its artist, "Joni Mitchell & Friends", still counts as a match for "Joni Mitchell", and its date
// 1971-06-22 is reported as the year 1971.
TEST_F(CoverLookupTest, OrdinaryArtistTriesStorefrontsUntilAnArtworkDecodes) {
    Catalogue c;
    c.albumSearch["HK"] = one(itunesAlbum("Joni Mitchell", "Blue", "1971", "file:///etc/passwd"));
    c.albumSearch["TW"] = one(itunesAlbum("Joni Mitchell", "Blue", "1971", art("bad.png")));
    c.albumSearch["JP"] =
        one(itunesAlbum("Joni Mitchell & Friends", "Blue", "1971-06-22", art("good.png"), 10));
    serve(c);

    const CoverResult r = cover("Joni Mitchell", "Blue", "");
    ASSERT_TRUE(r.image);
    EXPECT_EQ(r.image->width(), 16);
    ASSERT_TRUE(r.meta);
    EXPECT_EQ(r.meta->artist, "Joni Mitchell & Friends"); // the downloaded result's metadata
    EXPECT_EQ(r.meta->year, "1971");
    EXPECT_EQ(trace(itunes), QStringList({"probe", "album:HK", "album:TW", "art:/art/bad.png",
                                          "album:US", "album:JP", "art:/art/good.png"}));
    EXPECT_EQ(musicBrainz.requests().size(), 0);

    // Filed under the names the catalogue gave, and found there next time without a request.
    service->waitUntilIdle();
    EXPECT_TRUE(service->coverExists(albumKey("Joni Mitchell & Friends", "Blue")));
    EXPECT_FALSE(service->coverExists(albumKey("Joni Mitchell", "Blue")));
}

// The sources give different years, so the year alone shows which one won: 2001 from the
// title-only search, 2002 from the shelf, 2003 from the artist-and-album search. No artwork
// address is passed for these results, so no download ends the lookup early and the trace shows
// the whole order of searches.
TEST_F(CoverLookupTest, CompilationOrderAndFallbackPrecedence) {
    struct Case {
        const char* name;
        bool shelfKnowsIt;
        QString expectYear;
    };
    const QList<Case> cases = {
        {"a shelf result replaces the title-only fallback", true, "2002"},
        {"the title-only fallback is kept over artist-and-album results", false, "2001"},
    };
    for (const Case& k : cases) {
        // Both cases use the same server, so the first one's requests must be gone before the
        // second compares its trace.
        itunes.clearRequests();
        Catalogue c;
        c.titleOnly["TW"] = one(itunesAlbum("Someone", "Summer Hits", "2001"));
        // The shelf is listed only after the probe has found an artist. Without one, the expected
        // trace goes from "probe" straight to the album searches, with no "lookup".
        if (k.shelfKnowsIt) {
            c.artists = one(QJsonObject{{"artistName", "Various Artists"}, {"artistId", 5}});
            c.shelf = one(itunesAlbum("Various Artists", "Summer Hits", "2002"));
        }
        for (const QString s : {"HK", "TW", "US", "JP"})
            c.albumSearch[s] = one(itunesAlbum("Various Artists", "Summer Hits", "2003"));
        serve(c);

        const CoverResult r = cover("Various Artists", "Summer Hits", "");
        EXPECT_FALSE(r.image) << k.name;
        ASSERT_TRUE(r.meta) << k.name;
        EXPECT_EQ(r.meta->year, k.expectYear) << k.name;
        QStringList expected = {"title:HK", "title:TW", "title:US", "title:JP", "probe"};
        if (k.shelfKnowsIt) expected << "lookup";
        expected << "album:HK"
                 << "album:TW"
                 << "album:US"
                 << "album:JP";
        EXPECT_EQ(trace(itunes), expected) << k.name;
    }
}

TEST_F(CoverLookupTest, CacheHitsMissesAndTheYearCheck) {
    // The cached year 1999 differs from the catalogue's 2001, so the year of an answer tells where
    // it came from.
    AlbumMeta cached{"Joni Mitchell", "Blue", "1999", std::nullopt, std::nullopt, 10};
    seed(albumKey("Joni Mitchell", "Blue"), cached);
    Catalogue c;
    c.albumSearch["US"] = one(itunesAlbum("Joni Mitchell", "Blue", "2001"));
    serve(c);

    // An empty year accepts the cached entry as it is; a given year has to equal the cached one.
    for (const QString year : {"", "1999"}) {
        const CoverResult hit = cover("Joni Mitchell", "Blue", year);
        EXPECT_TRUE(hit.image) << year.toStdString();
        EXPECT_EQ(hit.meta->year, "1999");
    }
    EXPECT_TRUE(itunes.requests().isEmpty());

    // Another year bypasses the cache.
    const CoverResult bypass = cover("Joni Mitchell", "Blue", "2001");
    // The US result was given no artwork address, so the answer has metadata but no image, even
    // though the cache holds a picture for this album.
    EXPECT_FALSE(bypass.image);
    ASSERT_TRUE(bypass.meta);
    EXPECT_EQ(bypass.meta->year, "2001");

    // With lookups switched off: no request, the cached metadata or nothing.
    itunes.clearRequests();
    AppSettings().setProgressiveCover(false);
    // The requested 2001 does not match the cached 1999, so the picture is withheld while the
    // cached metadata is still returned. The 1999 also shows that the bypass above did not
    // overwrite the entry.
    const CoverResult off = cover("Joni Mitchell", "Blue", "2001");
    EXPECT_FALSE(off.image);
    EXPECT_EQ(off.meta->year, "1999");
    const CoverResult none = cover("Nobody", "Nothing", "");
    EXPECT_FALSE(none.image);
    EXPECT_FALSE(none.meta);
    EXPECT_TRUE(itunes.requests().isEmpty());
    EXPECT_TRUE(musicBrainz.requests().isEmpty());
}

TEST_F(CoverLookupTest, CacheHitWithoutYearAsksMusicBrainzAndRewritesTheEntry) {
    // With virtual time, await can pass the pause between the two MusicBrainz queries without
    // really waiting.
    clock = VirtualClock::install();
    const QString key = albumKey("Joni Mitchell", "Blue");
    // An empty year and a track count of 0 stand for unknown values, and they send this cache hit
    // on to MusicBrainz. The first query turns "1971-06-22" into 1971, the second supplies the
    // count of 10.
    seed(key, AlbumMeta{"Joni Mitchell", "Blue", "", std::nullopt, std::nullopt, 0});
    musicBrainz.route("/ws/2/release-group/", FakeReply::json(R"({"release-groups":[{"title":"Blue",
                                          "first-release-date":"1971-06-22"}]})"));
    musicBrainz.route("/ws/2/release/",
                      FakeReply::json(R"({"releases":[{"title":"Blue","track-count":10,
                                          "date":"1971-06-22","status":"Official"}]})"));

    const CoverResult hit = cover("Joni Mitchell", "Blue", "");
    ASSERT_TRUE(hit.image);
    EXPECT_EQ(hit.meta->year, "1971");
    EXPECT_EQ(hit.meta->trackCount, 10);
    EXPECT_EQ(service->cachedMeta(key)->year, "1971");
    QFile index(CoverService::folderPath(CoverService::CoverPool::played) + "/index.json");
    ASSERT_TRUE(index.open(QIODevice::ReadOnly)); // saved, not only changed in memory
    const auto stored = CoverService::decodeIndex(index.readAll());
    ASSERT_TRUE(stored && stored->contains(key));
    EXPECT_EQ(stored->value(key).meta.year, "1971");
    EXPECT_TRUE(itunes.requests().isEmpty());
    // The track-count query waits out the pause after the year query.
    EXPECT_EQ(musicBrainz.requests()[1].query.queryItemValue("query", QUrl::FullyDecoded),
              "release:\"Blue\" AND artist:\"Joni Mitchell\"");
    // Flushing comes before reading, since log lines still pending would be missed.
    Log::flush();
    EXPECT_TRUE(home.systemLog().join('\n').contains(
        QStringLiteral("MusicBrainz 年代补位：Joni Mitchell《Blue》→ 1971")));
    EXPECT_TRUE(home.systemLog().join('\n').contains(
        QStringLiteral("MusicBrainz 曲数补位：Joni Mitchell《Blue》→ 10 首")));
}

TEST_F(CoverLookupTest, MusicBrainzFillsInWhenTheCatalogueKnowsNothing) {
    clock = VirtualClock::install();
    // An empty catalogue still answers the searches, with no results, so the lookup reaches
    // MusicBrainz after ordinary empty replies.
    serve(Catalogue{});
    musicBrainz.route("/ws/2/release-group/",
                      FakeReply::json(R"({"release-groups":[{"title":"Obscure",
                                          "first-release-date":"1988"}]})"));

    const CoverResult r = cover("Band", "Obscure", "");
    EXPECT_FALSE(r.image);
    ASSERT_TRUE(r.meta);
    // Artist and album are the names asked for; MusicBrainz adds the year. The track count stays 0
    // because the release route still gives the empty list from SetUp.
    EXPECT_EQ(r.meta->artist, "Band");
    EXPECT_EQ(r.meta->album, "Obscure");
    EXPECT_EQ(r.meta->year, "1988");
    EXPECT_EQ(r.meta->trackCount, 0);
    EXPECT_FALSE(r.meta->artwork600);

    const auto meta = metaOnly("Band", "Obscure", "");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->year, "1988");

    // A known year needs no year query; nothing anywhere still gives that year.
    musicBrainz.clearRequests();
    const auto known = metaOnly("Band", "Unknown", "1990");
    ASSERT_TRUE(known);
    EXPECT_EQ(known->year, "1990");
    EXPECT_EQ(musicBrainz.count("/ws/2/release-group/"), 0);
}

// This kind of lookup stops at the first match: TW's result is taken although US knows the year,
// and US and JP are not asked. Its empty year does not lead to MusicBrainz either, unlike the
// cached entry without a year above.
TEST_F(CoverLookupTest, MetaOnlyDeliversTheFirstCatalogueResultWithoutDownloading) {
    Catalogue c;
    c.albumSearch["TW"] = one(itunesAlbum("Joni Mitchell", "Blue", "", art("good.png"), 0));
    c.albumSearch["US"] = one(itunesAlbum("Joni Mitchell", "Blue", "1971", art("good.png")));
    serve(c);
    const auto meta = metaOnly("Joni Mitchell", "Blue", "");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->year, ""); // delivered as the catalogue gave it
    EXPECT_EQ(trace(itunes), QStringList({"probe", "album:HK", "album:TW"}));
    EXPECT_TRUE(musicBrainz.requests().isEmpty());
    // Waiting first gives a late store time to show up before the check that nothing was filed.
    service->waitUntilIdle();
    EXPECT_FALSE(service->coverExists(albumKey("Joni Mitchell", "Blue")));
}

// The search takes 0.6 s and the download another 0.6 s, 1.2 s together, yet the cover arrives
// with settings of 0, 1 and -5. Values below 1 therefore act like 1, and the download gets a full
// second rather than the 0.4 s left before the deadline.
TEST_F(CoverLookupTest, ShortTimeoutsStillGiveEachRequestOneSecond) {
    clock = VirtualClock::install();
    for (const qint64 setting : {0, 1, -5}) {
        // The previous pass filed a cover for this album; without clearing it, the next lookup
        // would be a cache hit and send no request.
        service->clearCacheAndWait();
        itunes.clearRequests();
        AppSettings().setCoverTimeout(setting);
        Catalogue c;
        c.albumSearch["HK"] = one(itunesAlbum("Joni Mitchell", "Blue", "1971", art("slow.png")));
        c.albumSearchDelay["HK"] = 0.6;
        serve(c);
        itunes.route("/art/slow.png", [](const RecordedRequest&) {
            FakeReply r = FakeReply::json(pngBytes());
            r.delay = 0.6; // ends past the 1 s deadline, within the download's own second
            return r;
        });
        const CoverResult r = cover("Joni Mitchell", "Blue", "");
        EXPECT_TRUE(r.image) << setting;
        EXPECT_EQ(trace(itunes), QStringList({"probe", "album:HK", "art:/art/slow.png"}))
            << setting;
    }
}

// HK answers at 0.8 s, before the 1 s deadline, so TW is still asked. Its answer comes at 1.6 s,
// and the remaining title searches, the probe and the artist-and-album searches are left out.
TEST_F(CoverLookupTest, TheDeadlineEndsTheCatalogueSearches) {
    clock = VirtualClock::install();
    AppSettings().setCoverTimeout(1);
    Catalogue c;
    // Each answer comes well within its own 1 s limit; the second ends past the deadline.
    c.titleOnlyDelay["HK"] = 0.8;
    c.titleOnlyDelay["TW"] = 0.8;
    serve(c);
    const CoverResult r = cover("Various Artists", "Summer Hits", "2004");
    EXPECT_FALSE(r.image);
    EXPECT_FALSE(r.meta); // MusicBrainz, asked last, knows nothing either
    EXPECT_EQ(trace(itunes), QStringList({"title:HK", "title:TW"}));
}

// Storing a cover must not queue up behind lookups that are waiting for the network, even when
// several of them are outstanding.
TEST_F(CoverLookupTest, ACoverInHandReachesTheDiskWhileLookupsWaitForTheCatalogue) {
    clock = VirtualClock::install();
    AppSettings().setCoverTimeout(10);
    Catalogue c;
    c.albumSearchDelay["HK"] = 2.5; // each search holds its lookup near its 3 s limit
    serve(c);
    std::atomic<int> lookupsDone{0};
    for (int i = 0; i < 3; ++i)
        service->cover("Slow", QStringLiteral("Lookup %1").arg(i), "",
                       [&](std::optional<QImage>, std::optional<AlbumMeta>) { ++lookupsDone; });
    // After 0.5 s the 2.5 s answers cannot have arrived, so the store below starts while lookups
    // are pending.
    clock->advance(0.5);
    ASSERT_EQ(lookupsDone, 0) << "the first lookup is still waiting for the catalogue";

    AlbumMeta meta;
    meta.artist = "Held";
    meta.album = "Cover";
    std::atomic<bool> stored{false};
    service->storeCoverData(pngBytes(), albumKey("Held", "Cover"), meta, [&] { stored = true; });
    // There is no call to advance between the store and the checks, so it has to finish without
    // the catalogue answering. Processing events delivers a completion posted to this thread.
    clock->settle();
    QCoreApplication::processEvents();
    EXPECT_TRUE(stored);
    EXPECT_TRUE(service->coverExists(albumKey("Held", "Cover")));
    EXPECT_TRUE(QFile::exists(AppPaths::coversPlayedDir() + "/" +
                              CoverService::coverFileName(albumKey("Held", "Cover"))));
    EXPECT_EQ(lookupsDone, 0);

    // The callbacks refer to the local counter, so the test runs the lookups to their end, within
    // 200 virtual seconds, before that counter goes away.
    for (int i = 0; i < 200 && lookupsDone < 3; ++i)
        clock->advance(1);
    EXPECT_EQ(lookupsDone, 3);
}
