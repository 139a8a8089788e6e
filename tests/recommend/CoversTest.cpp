/*
 * Checks how album covers are found and kept: which keys belong to the pool, how a missing cover
 * is healed, and how the warm-up works through the library. A test sets up fake catalogues and a
 * library, creates the service with make(), then compares the requests the fakes recorded, the log
 * lines and the cover cache. The lookup order these tests pin down is the store with the search
 * name, the store with the shown name, then Cover Art Archive or Deezer as fallbacks. Lookups that
 * return their answer run in the background while the test thread keeps going through runUntil.
 */
#include "LibraryFixture.h"

#include <QImage>

class CoversTest : public LibraryTest {
protected:
    // The cover key is derived from the shown names, so "Hit" and "Found" give "hit|found". Tests
    // that need another key, or none, set it themselves.
    static RecItem item(const QString& artist, const QString& album, const QString& search = {}) {
        return RecItem{artist, album, "", "", albumKey(artist, album), search, ""};
    }
    // Runs blocking work off the test thread and keeps this thread turning until the result is
    // ready. Callers spell out T because a lambda does not deduce std::function<T()>.
    template <class T> T await(std::function<T()> work) {
        auto done = inBackground<T>(std::move(work));
        EXPECT_TRUE(runUntil([&] { return isReady(done); }));
        return done.get();
    }
    QStringList deezerQueries() const {
        QStringList out;
        for (const RecordedRequest& r : deezer.requests()) {
            // Picture downloads reach the same fake server, so the path filter keeps just the
            // searches, written as "query / limit".
            if (r.path == "/search/album") out << r.queryValue("q") + " / " + r.queryValue("limit");
        }
        return out;
    }
    QStringList coverArtArtists() const {
        QStringList out;
        for (const RecordedRequest& r : musicBrainz.requests())
            out << r.queryValue("query");
        return out;
    }
};

// An active album counts under its entry key, its cover key and the key made from its names. The
// first entry therefore gives three keys; the second, without a cover key, still gives "c|d". Cold
// and suspended albums give none.
TEST_F(CoversTest, EveryKeyOfAnActiveAlbumBelongsInThePool) {
    LibraryEntry custom = entry("A", "B");
    custom.key = "custom|key";
    custom.coverKey = "cover|key";
    LibraryEntry noCover = entry("C", "D");
    noCover.coverKey.clear();
    writeLibrary(imported({custom, noCover, entry("Cold", "One", LibraryEntry::cold),
                           entry("Held", "Back", LibraryEntry::suspended)}));
    auto& s = make();
    QStringList keys = s.activePoolCoverKeys().values();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"a|b", "cover|key", "custom|key", "c|d"}));

    AlbumMeta meta;
    // "cold|one" is stored like the rest but must not show up in the pool's index, since its album
    // is not active.
    for (const QString& key : QStringList{"a|b", "cover|key", "custom|key", "cold|one"})
        covers->storeCoverData(jpegBytes(), key, meta);
    covers->waitUntilIdle();
    const QJsonObject pool =
        QJsonDocument::fromJson(readFile(AppPaths::coversPoolDir() + "/index.json")).object();
    QStringList pooled = pool.keys();
    pooled.sort();
    EXPECT_EQ(pooled, (QStringList{"a|b", "cover|key", "custom|key"}));
}

TEST_F(CoversTest, HealingTriesAKeyOncePerRun) {
    knowInMusicBrainz({{"Hit", "Found", true}});
    deezerResults({deezerAlbum("Deez", "Nuts", deezerCover("good"))});
    auto& s = make();
    int completions = 0;
    auto completion = [&completions] { ++completions; };

    // Without a cover key there is nowhere to store a picture, so no catalogue is asked.
    s.healCoverIfMissing(RecItem{"X", "Y", "", "", "", "", ""}, completion);
    settle();
    EXPECT_EQ(storeRequests() + int(musicBrainz.requests().size()), 0) << "no cover key";

    const RecItem missing = item("Nobody", "Nothing");
    // The second call for the same key must neither start another lookup nor log another failure.
    s.healCoverIfMissing(missing, completion);
    s.healCoverIfMissing(missing, completion);
    // The store's lookups are paced: the clock moves through the gaps.
    ASSERT_TRUE(runUntil([&] { return !logLinesStarting("封面回补").isEmpty(); }));
    // Gives a wrongly started second lookup time to finish and log before the lines are compared.
    clock->advance(60);
    EXPECT_EQ(logLinesStarting("封面回补"), QStringList{"封面回补未成：Nobody《Nothing》"});
    const int asked = storeRequests();
    s.healCoverIfMissing(missing, completion);
    clock->advance(60);
    EXPECT_EQ(storeRequests(), asked) << "not again in this run, though it failed";

    s.healCoverIfMissing(item("Hit", "Found"), completion);
    s.healCoverIfMissing(item("Deez", "Nuts"), completion);
    // Exactly two completions, from the two hits below: the call without a key and the failed
    // lookups did not call back.
    ASSERT_TRUE(runUntil([&] { return completions == 2; }));
    covers->waitUntilIdle();
    settle();
    // Skips the first line, the failure logged for the earlier item.
    EXPECT_EQ(logLinesStarting("封面回补").mid(1),
              (QStringList{"封面回补（备选源 Cover Art Archive）：Hit《Found》",
                           "封面回补（备选源 Deezer）：Deez《Nuts》"}));
    EXPECT_EQ(completions, 2);
    EXPECT_TRUE(covers->coverExists("hit|found"));

    // A cover already there is not fetched.
    home.clearSystemLog();
    AlbumMeta meta;
    covers->storeCoverData(jpegBytes(), "have|it", meta);
    covers->waitUntilIdle();
    s.healCoverIfMissing(RecItem{"Have", "It", "", "", "have|it", "", ""}, completion);
    settle();
    EXPECT_TRUE(logLinesStarting("封面回补").isEmpty());
}

// The item carries three sets of names: the shown Chinese ones, the search artist and the
// alternative album title. The store lists just the English pair, so the match needs the search
// artist and albumAlt together.
TEST_F(CoversTest, AStoreHitIsStoredUnderTheItemsCoverKey) {
    listInStore({{"Jay Chou", "Fantasy", "2001", {"CN"}}});
    auto& s = make();
    RecItem shelf = item("周杰伦", "范特西", "Jay Chou");
    shelf.coverKey = "cover|fantasy";
    shelf.albumAlt = "Fantasy";
    int done = 0;
    s.healCoverIfMissing(shelf, [&done] { ++done; });
    ASSERT_TRUE(runUntil([&] { return done == 1; }));
    EXPECT_EQ(logLinesStarting("封面回补"), QStringList{"封面回补：周杰伦《范特西》"});
    const auto meta = covers->cachedMeta("cover|fantasy");
    ASSERT_TRUE(meta);
    // A shelf hit keeps the item's own names.
    EXPECT_EQ(meta->artist, "周杰伦");
    EXPECT_EQ(meta->album, "范特西");
    // The year is the one field checked here that the item lacked, so it comes from the store.
    EXPECT_EQ(meta->year, "2001");
}

// Both HK and TW list the album, but its picture is not an image. The trace ends after HK and one
// download: a bad picture does not send the search on to TW.
TEST_F(CoversTest, AFailedDownloadGoesToTheFallbacksNotTheNextStorefront) {
    listInStore({{"Nick Drake", "Pink Moon", "1972", {"HK", "TW"}, StoreAlbum::Art::notImage}});
    knowInMusicBrainz({{"Nick Drake", "Pink Moon", true}});
    auto& s = make();
    const auto source = await<std::optional<QString>>(
        [&] { return s.fetchCoverForItem(item("Nick Drake", "Pink Moon"), {}); });
    EXPECT_EQ(source, "Cover Art Archive");
    EXPECT_EQ(storeTrace(), (QStringList{"probe:Nick Drake", "album:HK", "art:0"}));
}

// The name meant for searching goes through the four storefronts HK, TW, US and JP without a
// match. The shown name then starts again at HK and stops at US, where the album is listed, so JP
// is not asked a second time.
TEST_F(CoversTest, TheSearchNameComesFirstThenTheShownName) {
    listInStore({{"周杰伦", "范特西", "2001", {"US"}}});
    auto& s = make();
    const auto found = await<std::optional<QString>>(
        [&] { return s.fetchCoverForItem(item("周杰伦", "范特西", "Jay Chou"), {}); });
    EXPECT_EQ(found, "商店");
    EXPECT_EQ(storeTrace(),
              (QStringList{"probe:Jay Chou", "album:HK", "album:TW", "album:US", "album:JP",
                           "probe:周杰伦", "album:HK", "album:TW", "album:US", "art:0"}));

    listInStore({});
    // Clears the store requests of the first lookup, so the second part starts from an empty
    // record.
    itunes.clearRequests();
    const auto none = await<std::optional<QString>>(
        [&] { return s.fetchCoverForItem(item("周杰伦", "八度空间", "Jay Chou"), {}); });
    EXPECT_EQ(none, std::nullopt);
    // Deezer gets both names too, in the same order as the store, with at most three results asked
    // for each.
    EXPECT_EQ(deezerQueries(), (QStringList{"Jay Chou 八度空间 / 3", "周杰伦 八度空间 / 3"}));
    EXPECT_TRUE(catalogueCalls().contains("paced 4 3"));
}

TEST_F(CoversTest, DeezerMatchesTitlesEitherWayAndSkipsWhatItCannotUse) {
    auto& s = make();
    const QString good = deezerCover("good");
    struct Case {
        const char* name;
        QString album;
        QJsonArray data;
        bool found;
    };
    // Edition suffixes may differ on either side, but artist and title must both match. An entry
    // with an empty or malformed cover address is passed over for the next one, whereas an element
    // that is not an object spoils the whole reply, even with a good album after it.
    const QList<Case> cases = {
        {"edition on their side",
         "Pink Moon",
         {deezerAlbum("Nick Drake", "Pink Moon (Remastered)", good)},
         true},
        {"edition on ours",
         "Pink Moon (Deluxe Edition)",
         {deezerAlbum("Nick Drake", "Pink Moon", good)},
         true},
        {"artist alone", "Pink Moon", {deezerAlbum("Nick Drake", "Bryter Layter", good)}, false},
        {"title alone", "Pink Moon", {deezerAlbum("Someone", "Pink Moon", good)}, false},
        {"no cover, then one",
         "Pink Moon",
         {deezerAlbum("Nick Drake", "Pink Moon", QString()),
          deezerAlbum("Nick Drake", "Pink Moon", "not a url"),
          deezerAlbum("Nick Drake", "Pink Moon", good)},
         true},
        {"no artist object",
         "Pink Moon",
         {QJsonObject{{"artist", "Nick Drake"}, {"title", "Pink Moon"}, {"cover_xl", good}}},
         false},
        {"not objects", "Pink Moon", {1, deezerAlbum("Nick Drake", "Pink Moon", good)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deezerResults(c.data);
        const auto bytes = await<std::optional<QByteArray>>(
            [&] { return s.deezerCoverData("Nick Drake", c.album); });
        EXPECT_EQ(bytes.has_value(), c.found);
        // Having bytes is not enough; they must decode as a picture.
        if (bytes) {
            EXPECT_FALSE(QImage::fromData(*bytes).isNull());
        }
    }

    // Three replies of the wrong shape: not JSON, "data" as an object instead of a list, and a
    // list at the top level. Each must read as no cover.
    for (const QByteArray& body :
         {QByteArray("<html>"), QByteArray(R"({"data":{}})"), QByteArray(R"([{"data":[]}])")}) {
        deezer.route("/search/album", FakeReply::json(body));
        EXPECT_EQ(await<std::optional<QByteArray>>(
                      [&] { return s.deezerCoverData("Nick Drake", "Pink Moon"); }),
                  std::nullopt);
    }
    // Bytes that are no image end the fallback.
    deezer.route(
        "/search/album",
        FakeReply::json(
            QJsonDocument(QJsonObject{{"data", QJsonArray{deezerAlbum("Nick Drake", "Pink Moon",
                                                                      deezerCover("text"))}}})
                .toJson()));
    EXPECT_FALSE(
        await<bool>([&] { return s.fallbackCoverData("Nick Drake", "Pink Moon").has_value(); }));
}

// Six entries shrink to three missing covers: the one without a key, the cold one and the one
// already cached drop out. Shown and Other are in the store and Lost is not, which gives the 2/3
// in the log.
TEST_F(CoversTest, WarmUpFetchesEveryMissingCoverTheShownOneFirst) {
    listInStore({{"Shown", "Album", "2000", {"US"}}, {"Other", "Album", "2000", {"US"}}});
    LibraryEntry noKey = entry("No", "Key");
    noKey.coverKey.clear();
    LibraryState state =
        imported({entry("Other", "Album"), entry("Shown", "Album"), entry("Lost", "Album"), noKey,
                  entry("Has", "Cover"), entry("Cold", "Album", LibraryEntry::cold)});
    // The queue puts Shown first while the library lists Other first, so the probe order tells
    // which of the two the warm-up follows.
    state.queue = {"shown|album", "other|album", "lost|album", "has|cover"};
    writeLibrary(state);
    AlbumMeta meta;
    covers->storeCoverData(jpegBytes(), "has|cover", meta);
    covers->waitUntilIdle();
    auto& s = make();
    // A key healing gave up on is tried again by the warm-up.
    s.healCoverIfMissing(item("Lost", "Album"), {});
    ASSERT_TRUE(runUntil([&] { return !logLinesStarting("封面回补未成").isEmpty(); }));
    // Wipes the traces of the healing attempt, so that what is counted below belongs to the
    // warm-up.
    itunes.clearRequests();
    home.clearSystemLog();
    updates = 0;

    s.warmUpMissingCovers();
    // A second call during a running warm-up must not start another; the log has one start line
    // and one end line.
    s.warmUpMissingCovers();
    settle();
    ASSERT_TRUE(runUntil([&] { return !s.isWarmingCovers(); }));
    settle();
    EXPECT_EQ(logLinesStarting("封面预热"),
              (QStringList{"封面预热：3 张缺封面，后台逐张取", "封面预热完成：补齐 2/3 张"}));
    QStringList probes;
    for (const QString& step : storeTrace()) {
        if (step.startsWith("probe:")) probes << step;
    }
    // Lost comes up once more although healing had failed on it, so the once-per-run rule does not
    // bind the warm-up.
    EXPECT_EQ(probes, (QStringList{"probe:Shown", "probe:Other", "probe:Lost"}));
    EXPECT_EQ(updates, 1) << "only the shown album refreshes the popover";
    EXPECT_FALSE(s.isWarmingCovers());
    covers->waitUntilIdle();
    EXPECT_TRUE(covers->coverExists("shown|album"));
    EXPECT_TRUE(covers->coverExists("other|album"));
}
