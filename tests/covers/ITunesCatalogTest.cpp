/*
 * Checks how album and artist searches are built, scored, paced and counted, with a fake HTTP
 * server in place of the real catalogue. The scoring tests call scoreResults() directly on JSON
 * objects, while the fixture tests route /search and /lookup to canned replies and inspect what
 * was sent or returned. Verification in the CN store chains these steps: probe the artist, list
 * the albums by identifier, then score the list. The two timing tests run on a virtual clock, so
 * requests start in background threads while the test moves the time.
 */
#include "support/CatalogFakes.h"

#include "base/Clock.h"
#include "covers/ITunesService.h"
#include "support/VirtualClock.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <mutex>

using namespace ITunesService;

namespace {

// Names the element type, so that nested braces in the tables build a list of objects and are not
// taken for the fields of one object.
QList<QJsonObject> list(std::initializer_list<QJsonObject> items) {
    return QList<QJsonObject>(items);
}

// Leaving out the date leaves out the field, which is how a result without a release date is made.
QJsonObject result(const QString& artist, const QString& album, const QString& date = QString()) {
    QJsonObject o{{"artistName", artist}, {"collectionName", album}};
    if (!date.isNull()) o.insert("releaseDate", date);
    return o;
}

} // namespace

// The album title weighs more than the artist, the year can lift or sink a result, and a best
// score that is too low gives no match at all.
TEST(ITunesScoring, PicksAndRejectsAsTheTableSays) {
    struct Case {
        const char* name;
        QList<QJsonObject> results;
        QString artist, album, year;
        std::optional<QString> expectArtist; // nothing: rejected
    };
    // Several rows come in pairs that differ in one point. "Blue Skies" merely contains "Blue" and
    // needs a matching artist to be accepted, while an exact "Blue" passes without one. A wanted
    // year that is not a plain usable year, such as "0000" or "2001-05", is left out of the score
    // instead of counting as a mismatch.
    const QList<Case> cases = {
        {"album score ranks first",
         list({result("Joni Mitchell", "Blue (Deluxe Edition)"), result("Someone Else", "Blue")}),
         "Joni Mitchell", "Blue", "", QString("Someone Else")},
        {"differing year drops total to 1", list({result("Someone Else", "Blue", "1999-01-01")}),
         "Joni Mitchell", "Blue", "1971", std::nullopt},
        {"matching year adds 6", list({result("Someone Else", "Blue", "1971-06-22")}),
         "Joni Mitchell", "Blue", "1971", QString("Someone Else")},
        {"album 2 without artist is rejected", list({result("X", "Blue Skies")}), "Joni Mitchell",
         "Blue", "", std::nullopt},
        {"album 2 with artist 2 is accepted", list({result("Joni Mitchell Trio", "Blue Skies")}),
         "Joni Mitchell", "Blue", "", QString("Joni Mitchell Trio")},
        {"later result with the preferred year wins a tie",
         list({result("A", "Blue", "1980"), result("B", "Blue", "1971-01-01")}), "Z", "Blue",
         "1971", QString("B")},
        {"uppercase OK penalised, lowercase not",
         list({result("A", "卡拉OK 金曲"), result("B", "卡拉ok 金曲")}), "Z", "卡拉OK 金曲", "",
         QString("B")},
        {"unusable preferred year 0000 plays no part", list({result("A", "Blue", "1999")}), "Z",
         "Blue", "0000", QString("A")},
        {"unusable preferred year 2001-05 plays no part", list({result("A", "Blue", "1999")}), "Z",
         "Blue", "2001-05", QString("A")},
        {"traditional and simplified titles compare equal", list({result("周杰倫", "範特西")}),
         "周杰伦", "范特西", "", QString("周杰倫")},
        {"empty list", {}, "A", "Blue", "", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto meta = scoreResults(c.results, c.artist, c.album, QString(), c.year);
        if (c.expectArtist) {
            // Stops before the result is read if there is none.
            ASSERT_TRUE(meta.has_value()) << c.name;
            EXPECT_EQ(meta->artist, *c.expectArtist) << c.name;
        } else {
            EXPECT_FALSE(meta.has_value()) << c.name;
        }
    }
}

TEST(ITunesScoring, BuildsMetadataFromTheResult) {
    QJsonObject full = result("A", "Blue", "2005-06-21T07:00:00Z");
    // The size mark appears twice, in the path and in the query, and both have to be replaced to
    // get the larger picture.
    full.insert("artworkUrl100", "https://img.example/a/100x100bb.jpg?x=100x100bb");
    full.insert("collectionViewUrl", "https://music.example/album/9");
    full.insert("trackCount", 12);
    auto meta = scoreResults({full}, "A", "Blue", "", "");
    ASSERT_TRUE(meta);
    // The year is the first four characters of the release date.
    EXPECT_EQ(meta->year, "2005");
    EXPECT_EQ(meta->artwork600, "https://img.example/a/600x600bb.jpg?x=600x600bb");
    EXPECT_EQ(meta->amURL, "https://music.example/album/9");
    EXPECT_EQ(meta->trackCount, 12);

    // "05" is too short to hold a four-digit year, so the year comes out empty.
    QJsonObject bare = result("A", "Blue", "05");
    bare.insert("artworkUrl100", "https://img.example/cover.png");
    meta = scoreResults({bare}, "A", "Blue", "", "");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->year, "");
    // An address without the size mark is passed on unchanged.
    EXPECT_EQ(meta->artwork600, "https://img.example/cover.png");
    // A missing link is reported as absent, whereas a missing track count reads as 0.
    EXPECT_FALSE(meta->amURL);
    EXPECT_EQ(meta->trackCount, 0);

    meta = scoreResults({result("A", "Blue")}, "A", "Blue", "", "");
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->artwork600);
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class ITunesCatalogTest : public CatalogTest {};

TEST_F(ITunesCatalogTest, SendsTheExpectedQueries) {
    // Empty results are enough here, since the test looks at the requests and not at what the
    // calls return.
    itunes.route("/search", FakeReply::json(itunesResults({})));
    itunes.route("/lookup", FakeReply::json(itunesResults({})));

    searchAlbum("Joni Mitchell", "Blue & Green+", "US", 2, "", "", false);
    searchAlbumTitleOnly("Blue", "HK", 2, "");
    probeArtistCN("Joni #1", 2, false);
    // When both identifiers are given, the query carries amgArtistId=4242 and 909 is not sent; the
    // next call shows that 909 is used when the other is missing.
    lookupAlbumsCN(909, 4242, 2, false);
    lookupAlbumsCN(909, std::nullopt, 2, false);
    searchAlbum("周杰伦", "范特西", "TW", 2, "", "", false);

    const auto sent = itunes.requests();
    // The entries are read by index below, so the number has to be right first.
    ASSERT_EQ(sent.size(), 6);
    EXPECT_EQ(sent[0].path, "/search");
    // The ampersand and the plus sign of the title have to be escaped: a bare & would begin a new
    // parameter, and a bare + may be read as a space.
    EXPECT_EQ(sent[0].rawQuery,
              "term=Joni%20Mitchell%20Blue%20%26%20Green%2B&media=music&entity=album&limit=10"
              "&country=US");
    EXPECT_EQ(sent[1].rawQuery,
              "term=Blue&attribute=albumTerm&media=music&entity=album&limit=10&country=HK");
    EXPECT_EQ(sent[2].rawQuery,
              "term=Joni%20%231&media=music&entity=musicArtist&limit=10&country=CN");
    EXPECT_EQ(sent[3].path, "/lookup");
    EXPECT_EQ(sent[3].rawQuery, "amgArtistId=4242&entity=album&limit=200&country=CN");
    EXPECT_EQ(sent[4].rawQuery, "id=909&entity=album&limit=200&country=CN");
    // Compared after decoding, which shows that the Chinese text survives the trip as UTF-8.
    EXPECT_EQ(sent[5].queryValue("term"), "周杰伦 范特西");
    EXPECT_EQ(sent[5].method, "GET");
}

TEST_F(ITunesCatalogTest, SearchScoresTheReplyAndToleratesBadBodies) {
    // One reply per request, in this order: a good one, an HTML error page, an object without
    // results, and an empty list.
    itunes.routeSequence(
        "/search",
        {FakeReply::json(itunesResults({itunesAlbum("Joni Mitchell", "Blue", "1971-06-22")})),
         FakeReply::json("<html>busy</html>", 503), FakeReply::json("{}"),
         FakeReply::json(itunesResults({}))});
    const auto found = searchAlbum("Joni Mitchell", "Blue", "US", 2, "", "", false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->year, "1971");
    EXPECT_EQ(found->trackCount, 10);
    // Uses up the three remaining replies; each must give no match and not an error.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(searchAlbum("Joni Mitchell", "Blue", "US", 2, "", "", false)) << i;
}

TEST_F(ITunesCatalogTest, ArtistProbeAndShelfPath) {
    // The best match lacks an identifier: an earlier, weaker one with an identifier does not count.
    itunes.route("/search", [](const RecordedRequest& r) {
        const QString term = r.queryValue("term");
        // "Anonymous Band" merely contains the term, while "Anon" equals it and wins. The winner
        // has no identifier, so the probe finds nothing and does not fall back to the 1 of the
        // other.
        if (term == "Anon")
            return FakeReply::json(
                itunesResults({QJsonObject{{"artistName", "Anonymous Band"}, {"artistId", 1}},
                               QJsonObject{{"artistName", "Anon"}}}));
        if (term == "Broken") return FakeReply::json("not json");
        return FakeReply::json(itunesResults(
            {QJsonObject{{"artistName", "Jay Chou"}, {"artistId", 77}, {"amgArtistId", 55}}}));
    });
    itunes.route("/lookup", [](const RecordedRequest& r) {
        // Albums are given out just for identifier 55, so a lookup by any other would come back
        // empty.
        if (r.queryValue("amgArtistId") != "55") return FakeReply::json(itunesResults({}));
        return FakeReply::json(itunesResults({QJsonObject{{"wrapperType", "artist"},
                                                          {"artistName", "Jay"},
                                                          {"collectionName", "Fantasy"}},
                                              itunesAlbum("Jay Chou", "Fantasy", "2001-09-14")}));
    });

    EXPECT_EQ(probeArtistCN("Anon", 2, false).kind, ArtistProbe::Kind::NotFound);
    EXPECT_EQ(probeArtistCN("Broken", 2, false).kind, ArtistProbe::Kind::NotFound);
    const ArtistProbe jay = probeArtistCN("Jay", 2, false); // contained: score 2
    // The identifiers are meaningful only when an artist was found.
    ASSERT_EQ(jay.kind, ArtistProbe::Kind::Found);
    EXPECT_EQ(jay.artistId, 77);
    EXPECT_EQ(jay.amgArtistId, 55);

    const auto albums = lookupAlbumsCN(77, 55, 2, false);
    ASSERT_TRUE(albums);
    ASSERT_EQ(albums->size(), 1); // the artist entry is dropped
    // This call gets names only, so the 55 that the lookup above insists on has to come out of its
    // own artist search.
    const auto shelf = cnShelfMeta("Jay Chou", "Fantasy", "", "", 2, false);
    ASSERT_TRUE(shelf);
    EXPECT_EQ(shelf->year, "2001");
    EXPECT_EQ(searchArtistCN("Jay Chou", 2, false)->first, 77);
}

// A number beyond the integer range reads as missing, never as whatever converting it gives.
TEST_F(ITunesCatalogTest, NumbersBeyondTheIntegerRangeReadAsMissing) {
    QJsonObject album = itunesAlbum("Joni Mitchell", "Blue", "1971-06-22");
    // 1e300 is valid JSON but fits no integer type, and converting such a double in C++ is
    // undefined behaviour. The range has to be checked before the conversion.
    album.insert("trackCount", 1e300);
    itunes.route("/search", [album](const RecordedRequest& r) {
        if (r.queryValue("entity") == "musicArtist")
            return FakeReply::json(
                itunesResults({QJsonObject{{"artistName", "Huge"}, {"artistId", 1e300}}}));
        return FakeReply::json(itunesResults({album}));
    });
    // Without a usable identifier the artist cannot be looked up, so the probe counts as not
    // found.
    EXPECT_EQ(probeArtistCN("Huge", 2, false).kind, ArtistProbe::Kind::NotFound);
    const auto found = searchAlbum("Joni Mitchell", "Blue", "US", 2, "", "", false);
    ASSERT_TRUE(found);
    // The oversized count costs the album just that field; the match itself stands.
    EXPECT_EQ(found->trackCount, 0);
}

TEST_F(ITunesCatalogTest, FailedAndUnusableListingsDiffer) {
    itunes.route("/search", FakeReply::json(itunesResults(
                                {QJsonObject{{"artistName", "Jay Chou"}, {"artistId", 77}}})));
    FakeReply dropped;
    dropped.drop = true;
    // The first lookup gets an answer that cannot be parsed, the second gets no answer.
    itunes.routeSequence("/lookup", {FakeReply::json("garbage"), dropped});
    // An unusable answer is an empty list, while a failed request is no list at all. Callers need
    // the difference to tell "no such album" from "could not ask".
    EXPECT_EQ(lookupAlbumsCN(77, std::nullopt, 2, false), QList<QJsonObject>());
    EXPECT_FALSE(lookupAlbumsCN(77, std::nullopt, 2, false));

    // verifyCN: the listing of the only name fails, so the request failure is reported.
    const VerifyResult verdict = verifyCN("Jay Chou", "Jay Chou", "Fantasy", "", "", false);
    EXPECT_EQ(verdict.kind, VerifyResult::Kind::RequestFailed);
    EXPECT_EQ(itunes.count("/search"), 1); // a fallback equal to the artist is not tried again
}

// NotFound is a statement about the catalogue and may be given only when the requests were
// answered. A failure on the first name therefore outlives an empty answer for the fallback.
TEST_F(ITunesCatalogTest, VerificationTriesTheFallbackArtistAndRemembersFailures) {
    FakeReply dropped;
    dropped.drop = true;
    itunes.route("/search", [dropped](const RecordedRequest& r) {
        const QString term = r.queryValue("term");
        if (term == "Down") return dropped;
        if (term == "Nobody") return FakeReply::json(itunesResults({}));
        return FakeReply::json(
            itunesResults({QJsonObject{{"artistName", "Jay Chou"}, {"artistId", 77}}}));
    });
    itunes.route("/lookup", FakeReply::json(
                                itunesResults({itunesAlbum("Jay Chou", "Fantasy", "2001-09-14")})));

    // "Down" fails and "Nobody" is answered with nothing, so the verdict stays RequestFailed.
    EXPECT_EQ(verifyCN("Down", "Nobody", "Fantasy", "", "", false).kind,
              VerifyResult::Kind::RequestFailed);
    EXPECT_EQ(verifyCN("Nobody", "", "Fantasy", "", "", false).kind, VerifyResult::Kind::NotFound);
    // An empty answer for the first name does not end the search; the fallback artist leads to the
    // album.
    const VerifyResult found = verifyCN("Nobody", "Jay Chou", "Fantasy", "", "", false);
    ASSERT_EQ(found.kind, VerifyResult::Kind::Found);
    EXPECT_EQ(found.meta->album, "Fantasy");
}

// Paced calls reserve their start time in advance and sleep until it comes, so the order of
// reservation decides the order of the requests.
TEST_F(ITunesCatalogTest, PacedRequestsKeepTheirIntervalsInVirtualTime) {
    auto clock = VirtualClock::install();
    std::mutex mutex;
    QList<std::pair<QString, double>> starts;
    auto record = [&](const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        // Taking off 1000.0 puts the first request at 0.0, so the other times read as distances
        // from it. The list is locked because the reply is made outside the test's thread.
        starts.append({r.queryValue("entity"), Clock::monotonic() - 1000.0});
        return FakeReply::json(itunesResults({}));
    };
    itunes.route("/search", record);

    QList<std::shared_future<bool>> searches;
    for (int i = 0; i < 3; ++i) {
        searches.append(inBackground<bool>(
            [] { return searchAlbum("A", "B", "US", 2, "", "", true).has_value(); }));
    }
    clock->settle(); // the first has run, the other two sleep on their reservations
    // Started while the virtual time still stands at 0, so it has to line up behind the searches
    // already reserved for 3 and 6.
    auto probe = inBackground<bool>(
        [] { return probeArtistCN("A", 2, true).kind == ArtistProbe::Kind::Found; });
    clock->settle();
    // 24 steps of 0.5 s make 12 s, which is past the last start at 10. Small steps let each
    // sleeper wake close to its own time instead of all at once.
    for (int step = 0; step < 24; ++step)
        clock->advance(0.5);
    // The background calls sleep on the virtual clock, so they have to end before it is
    // uninstalled.
    for (const auto& f : searches)
        f.wait();
    probe.wait();
    VirtualClock::uninstall();

    ASSERT_EQ(starts.size(), 4);
    // Sorted by time, since threads may record in another order than the one in which they
    // started.
    std::sort(starts.begin(), starts.end(),
              [](const auto& l, const auto& r) { return l.second < r.second; });
    // Searches keep 3 s between them, giving 0, 3 and 6. The artist probe follows 4 s after the
    // last one, at 10.
    EXPECT_DOUBLE_EQ(starts[0].second, 0.0);
    EXPECT_DOUBLE_EQ(starts[1].second, 3.0);
    EXPECT_DOUBLE_EQ(starts[2].second, 6.0);
    EXPECT_EQ(starts[3].first, "musicArtist");
    EXPECT_DOUBLE_EQ(starts[3].second, 10.0);
}

TEST_F(ITunesCatalogTest, LateBodyIsCountedButNotReturned) {
    auto clock = VirtualClock::install();
    // Cut to 70 bytes to make the duration easy to work out: 70 * 0.1 s = 7 s. The broken JSON
    // does no harm, because the body is not parsed here.
    const QByteArray body = itunesResults({itunesAlbum("A", "B", "2000")}).left(70);
    ASSERT_EQ(body.size(), 70);
    FakeHttpServer slow;
    FakeReply dribbling = FakeReply::json(body);
    // 70 bytes over 7 s; the wait ends at 6 s. The 5 s time-out spans many bytes, so a client
    // that takes in a byte late never looks silent.
    dribbling.dribble = 0.1;
    slow.route("/search", dribbling);
    const QUrl url(slow.baseUrl() + "/search?term=x");
    auto fetched = inBackground<bool>([url] { return fetchData(url, 5.0).has_value(); });
    clock->advance(6.0);
    // Checked before get(), which would block for good if the call were still waiting on a clock
    // that no longer moves.
    ASSERT_TRUE(isReady(fetched));
    EXPECT_FALSE(fetched.get());
    // The body is still arriving, and nothing is counted until it is complete.
    EXPECT_EQ(readUsageCounters().netIn, 0);

    // 6.0 + 1.05 = 7.05 s, just past the last byte at 7 s.
    clock->advance(1.05);
    const UsageCounters counters = readUsageCounters();
    VirtualClock::uninstall();
    // The caller gave up a second earlier, but the data was transferred all the same and counts in
    // full for its host.
    EXPECT_EQ(counters.hostsIn.value("127.0.0.1"), body.size());
    // Outgoing traffic is counted as the length of the encoded address.
    EXPECT_EQ(counters.netOut, url.toString(QUrl::FullyEncoded).toUtf8().size());
}

TEST_F(ITunesCatalogTest, ErrorPagesAreBodiesAndNonWebAddressesAreRefused) {
    itunes.route("/x", FakeReply::json("gone", 404));
    // fetchData() returns the body whatever the status code; judging the content is left to the
    // caller.
    EXPECT_EQ(fetchData(itunes.url("/x"), 2), QByteArray("gone"));
    // An address that is not a web address gives no data, so a file address cannot be used to read
    // from the local disk.
    EXPECT_FALSE(fetchData(QUrl::fromLocalFile(home.path() + "/secret"), 1));
    EXPECT_FALSE(fetchData(QUrl(), 1));
}
