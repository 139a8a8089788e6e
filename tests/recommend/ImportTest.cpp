/*
 * Runs the import of a pool of albums through the real service and checks the entries, queue,
 * request order, log lines and files it leaves. A typical test scripts the fake store and
 * MusicBrainz, builds the service with make(), then imports while runUntil() turns the virtual
 * clock. Tests that need a half-finished import call holdAt() before it starts, look at what has
 * been published, then release() it. Disk state is read through flushing helpers, so it can be
 * compared with the library in memory.
 */
#include "LibraryFixture.h"

#include "base/JsonFile.h"

#include <QDir>
#include <QFile>

#include <limits>

class ImportTest : public LibraryTest {
protected:
    // Runs an import of `items` to its end.
    void importAll(const QList<PoolItem>& items) {
        // importPool() hands back control before the work is done, so the clock has to be turned
        // until generating() falls. A failed ASSERT leaves only this helper, and the calling test
        // goes on to its own checks.
        svc().importPool(items);
        ASSERT_TRUE(runUntil([&] { return !svc().generating(); }));
        settle();
    }
    static PoolItem item(const QString& artist, const QString& album, const QString& year = {},
                         const QString& search = {}, const QString& alt = {}) {
        // The field order differs from the parameter order: the search name comes second and the
        // year last. An empty search name becomes the artist, so item("Band", "Tape - EP", "2001")
        // gives {Band, Band, Tape - EP, empty, 2001}.
        return PoolItem{artist, search.isEmpty() ? artist : search, album, alt, year};
    }
    std::optional<LibraryEntry> importOne(const QString& artist, const QString& fallback,
                                          const QString& album, bool skipGate) {
        // The call returns only with its result, while the virtual time it may wait for is
        // advanced by this thread. Called directly, it would leave nobody to turn the clock.
        auto done = inBackground<std::optional<LibraryEntry>>([&] {
            return svc().importOne(artist, fallback, album, QString(), QString(), skipGate);
        });
        // EXPECT, because an ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(runUntil([&] { return isReady(done); }));
        return done.get();
    }
    static QStringList poolFiles() {
        // Sorted names make the comparison with an expected list independent of directory order.
        QStringList files = QDir(AppPaths::coversPoolDir()).entryList({"*.jpg"}, QDir::Files);
        files.sort();
        return files;
    }
    QByteArray suspendedList() {
        // Flushing first keeps the read from racing a write that is still queued. Without a
        // service, the file is read as it stands.
        if (service) service->flushSuspendedList(std::numeric_limits<double>::infinity());
        return readFile(AppPaths::supportDir() + "/suspended_albums.txt");
    }
};

TEST_F(ImportTest, ASingleOrEPTitleIsRefusedBeforeAnyRequest) {
    make();
    importAll({item("Band", "Tape - EP", "2001")});
    EXPECT_EQ(storeRequests(), 0);
    EXPECT_TRUE(logLines().contains("入库拒绝（单曲/EP 形态）：Band《Tape - EP》"));
    LibraryEntry suspended = entry("Band", "Tape - EP", LibraryEntry::suspended, "2001");
    // entry() fills in a cover key equal to the entry's key, but an album refused by its title
    // never got a cover. The whole-entry comparison below would fail without this.
    suspended.coverKey.clear();
    const LibraryState lib = svc().library();
    EXPECT_EQ(lib.entries, QList<LibraryEntry>{suspended});
    EXPECT_TRUE(lib.imported);
    EXPECT_TRUE(lib.queue.isEmpty());
    EXPECT_EQ(suspendedList(), "Band《Tape - EP》（2001）\n");
    EXPECT_EQ(logLinesStarting("专辑库入库完成"),
              QStringList{"专辑库入库完成：可用 0 张，挂起 1 张（无封面）"});
}

TEST_F(ImportTest, AShelfHitKeepsTheListedNamesAndTakesTheStoreYearAndPage) {
    listInStore({{"Jay Chou",
                  "Fantasy (Remastered)",
                  "2001",
                  {"CN"},
                  StoreAlbum::Art::good,
                  "https://music.example/fantasy"}});
    make();
    // The listed names match nothing in the store, so the hit depends on the search name and the
    // alternative title. The year is left empty to show that 2001 can only come from the store.
    importAll({item("周杰伦", "范特西", "", "Jay Chou", "Fantasy")});
    const LibraryState lib = svc().library();
    ASSERT_EQ(lib.entries.size(), 1);
    const LibraryEntry& e = lib.entries[0];
    EXPECT_EQ(e.key, albumKey("周杰伦", "范特西"));
    EXPECT_EQ(e.coverKey, e.key);
    EXPECT_EQ(e.artist, "周杰伦");
    EXPECT_EQ(e.album, "范特西");
    EXPECT_EQ(e.year, "2001");
    EXPECT_EQ(e.amURL, "https://music.example/fantasy");
    EXPECT_EQ(e.status, LibraryEntry::active);
    EXPECT_EQ(e.artistSearch, "Jay Chou");
    EXPECT_EQ(e.albumAlt, "Fantasy");
    EXPECT_EQ(e.protectedUntil, std::nullopt);
    EXPECT_EQ(lib.queue, QStringList{e.key});
    // The shelf is an artist probe followed by a lookup. Its hit makes searches by storefront
    // needless, so no "album:" step appears, and art:0 is the first listed album.
    EXPECT_EQ(storeTrace(), (QStringList{"probe:Jay Chou", "lookup", "art:0"}));
    // Filed under the entry's key, in the pool folder once the import reconciled the cache.
    covers->waitUntilIdle();
    EXPECT_TRUE(covers->coverExists(e.key));
    EXPECT_EQ(poolFiles(), QStringList{CoverService::coverFileName(e.key)});
    EXPECT_EQ(diskLibrary(), lib);
}

TEST_F(ImportTest, StorefrontsInOrderUntilOneHasArtwork) {
    // Neither record is sold in CN, so the shelf probe finds no artist and no lookup follows. HK
    // then matches index 0, which has no artwork, and the search moves on until JP offers index 1,
    // hence art:1.
    listInStore({{"Cornelius", "Fantasma", "1997", {"HK"}, StoreAlbum::Art::none},
                 {"Cornelius", "Fantasma", "1997", {"JP"}}});
    make();
    importAll({item("Cornelius", "Fantasma", "1997")});
    ASSERT_EQ(svc().counts().active, 1);
    EXPECT_EQ(storeTrace(), (QStringList{"probe:Cornelius", "album:HK", "album:TW", "album:US",
                                         "album:JP", "art:1"}));
    // The numbers are the timeouts passed to the catalogue: 3 for the shelf and each search, 4 for
    // the artwork download.
    EXPECT_EQ(catalogueCalls(),
              (QStringList{"shelf 3 paced", "search HK 3 paced", "search TW 3 paced",
                           "search US 3 paced", "search JP 3 paced", "fetch 4"}));
}

TEST_F(ImportTest, AFailedArtworkDownloadFallsBackToTheCoverArtArchive) {
    // HK answers with an artwork address whose content is not an image. TW lists the album too,
    // which lets the trace below show that a failed download does not lead to the next storefront.
    listInStore({{"Nick Drake", "Pink Moon", "1972", {"HK", "TW"}, StoreAlbum::Art::notImage}});
    knowInMusicBrainz({{"Nick Drake", "Pink Moon", true}});
    make();
    importAll({item("Nick Drake", "Pink Moon", "1971")});
    const LibraryState lib = svc().library();
    ASSERT_EQ(lib.entries.size(), 1);
    EXPECT_EQ(lib.entries[0].status, LibraryEntry::active);
    EXPECT_EQ(lib.entries[0].amURL, "");
    // The pool's own 1971 survives: the 1972 of the store hit is dropped together with its
    // artwork.
    EXPECT_EQ(lib.entries[0].year, "1971");
    EXPECT_TRUE(logLines().contains("入库备选封面（Cover Art Archive）：Nick Drake《Pink Moon》"));
    // The store is not asked again once its hit failed.
    EXPECT_EQ(storeTrace(), (QStringList{"probe:Nick Drake", "album:HK", "art:0"}));
    covers->waitUntilIdle();
    EXPECT_TRUE(covers->coverExists(lib.entries[0].key));
}

TEST_F(ImportTest, TheWritabilityGateRefusesWhatMusicBrainzCannotConfirm) {
    listInStore({{"Low", "Things We Lost in the Fire", "2001", {"US"}}});
    make();
    // An outage counts as "cannot confirm", so the album is refused even though the store has it.
    setMusicBrainzUp(false);
    EXPECT_EQ(importOne("Low", "", "Things We Lost in the Fire", false), std::nullopt);
    EXPECT_TRUE(
        logLines().contains("入库拒绝（资料库无记载、没得写）：Low《Things We Lost in the Fire》"));
    EXPECT_FALSE(storeTrace().contains("art:0")) << "refused before the download";

    setMusicBrainzUp(true);
    knowInMusicBrainz({{"Low", "Things We Lost in the Fire"}});
    // The same album passes on a second try, so the refusal is not remembered. The empty fallback
    // name ends up as the artist in artistSearch.
    const auto accepted = importOne("Low", "", "Things We Lost in the Fire", false);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->artistSearch, "Low");
    EXPECT_EQ(accepted->albumAlt, "");
}

TEST_F(ImportTest, AStoreSingleIsDroppedAndNothingElseMeansNoEntry) {
    listInStore({{"Solo", "Moon - Single", "2020", {"US"}}});
    // The group is known but has no cover, so once the store's single is dropped the fallback has
    // no image to offer either. The gate is skipped in the call below, which leaves the missing
    // cover as the reason for getting no entry.
    knowInMusicBrainz({{"Solo", "Moon", false}});
    make();
    EXPECT_EQ(importOne("Solo", "", "Moon", true), std::nullopt);
    EXPECT_TRUE(logLines().contains("入库跳过单曲/EP 版本：Solo《Moon - Single》"));
    EXPECT_TRUE(logLinesStarting("入库备选封面").isEmpty());
}

TEST_F(ImportTest, DuplicateStoreAlbumsAreSuspendedUnderTheirOwnKey) {
    listInStore({{"Pink Floyd", "The Wall", "1979", {"US"}}});
    make();
    // Three items give two entries. The second finds the same store album as the first and is
    // suspended under its own key, with its year still empty. The third differs only in case, so
    // its key equals the first one and it adds nothing.
    importAll({item("Pink Floyd", "The Wall"), item("Pink Floyd", "The Wall (Remastered)"),
               item("pink floyd", "the wall")});
    const LibraryState lib = svc().library();
    ASSERT_EQ(lib.entries.size(), 2);
    EXPECT_EQ(lib.entries[0].key, "pink floyd|the wall");
    EXPECT_EQ(lib.entries[0].status, LibraryEntry::active);
    EXPECT_EQ(lib.entries[1].key, "pink floyd|the wall (remastered)");
    EXPECT_EQ(lib.entries[1].status, LibraryEntry::suspended);
    EXPECT_EQ(suspendedList(), "Pink Floyd《The Wall (Remastered)》（）\n");
}

TEST_F(ImportTest, PublishesTheFirstAlbumAtOnceThenEveryTenAndWritesOnlyAtTheEnd) {
    listInStore({{"Good", "Album", "2000", {"US"}}});
    int writes = 0;
    // Counts each library write and still performs it, so that diskLibrary() has a file to read at
    // the end.
    writer = [&writes](const QString& path, const QJsonObject& object) {
        ++writes;
        return JsonFile(path).save(object);
    };
    struct Case {
        int goodAt;
        QStringList progress;
    };
    // Progress is published at every tenth item. With the good album at 10, the first publication
    // takes the place of the one at 10 and only 20 is left. With it at 1, both 10 and 20 are seen.
    const QList<Case> cases = {
        {1, {"专辑库入库进度：10/25", "专辑库入库进度：20/25"}},
        {10, {"专辑库入库进度：20/25"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.goodAt);
        // The second case must not start from the library that the first one saved.
        QFile::remove(libraryPath());
        home.clearSystemLog();
        writes = 0;
        auto& s = make();
        int notified = 0;
        s.onUpdate = [&] { ++notified; };
        QList<PoolItem> items;
        for (int i = 1; i <= 25; ++i) {
            // Titles ending in EP are refused without a request, so they fill the list quickly.
            // The item right after the good one is the unknown album on which the import is held.
            if (i == c.goodAt)
                items.append(item("Good", "Album"));
            else if (i == c.goodAt + 1)
                items.append(item("Nobody", "Knows"));
            else
                items.append(item("X", QString("T%1 - EP").arg(i)));
        }
        // Set before the import starts, or the worker could run past the item before the early
        // state is read.
        holdAt("Knows");
        s.importPool(items);
        // The two notifications are generating being switched on and the early publication.
        ASSERT_TRUE(runUntil([&] { return notified == 2; }));
        settle();
        const LibraryState early = s.library();
        // The early list holds everything handled so far: 1 entry in the first case, 9 suspended
        // and 1 active in the second.
        EXPECT_EQ(early.entries.size(), c.goodAt);
        EXPECT_EQ(early.queue, QStringList{"good|album"});
        EXPECT_FALSE(early.imported);
        EXPECT_TRUE(s.generating());
        EXPECT_EQ(writes, 0);
        release();
        ASSERT_TRUE(runUntil([&] { return !s.generating(); }));
        settle();

        EXPECT_EQ(logLinesStarting("专辑库入库进度"), c.progress);
        EXPECT_EQ(logLinesStarting("专辑库首张"),
                  QStringList{"专辑库首张可用专辑已到手，先行发布（入库继续）"});
        EXPECT_EQ(logLinesStarting("专辑库入库完成"),
                  QStringList{"专辑库入库完成：可用 1 张，挂起 24 张（无封面）"});
        // The early checks saw no write at all, so this single one belongs to the end of the
        // import.
        EXPECT_EQ(writes, 1);
        // generating on, the early publication, the progress ones and the final one.
        EXPECT_EQ(notified, 2 + c.progress.size() + 1);
        const LibraryState final = s.library();
        EXPECT_EQ(final.entries.size(), 25);
        EXPECT_TRUE(final.imported);
        EXPECT_EQ(final.queue, QStringList{"good|album"});
        EXPECT_EQ(diskLibrary(), final);
        // onUpdate refers to this round's counter and the writer to a local of the test, so the
        // service has to go before either does.
        service.reset();
    }
}

TEST_F(ImportTest, AnEmptyListIsImportedAtOnce) {
    auto& s = make();
    // With no item to work on, the import still has to mark the library as imported and write the
    // placeholder text to the suspended list.
    importAll({});
    EXPECT_TRUE(s.library().imported);
    EXPECT_TRUE(s.library().entries.isEmpty());
    EXPECT_EQ(logLinesStarting("专辑库入库完成"),
              QStringList{"专辑库入库完成：可用 0 张，挂起 0 张（无封面）"});
    EXPECT_EQ(suspendedList(), "（暂无挂起专辑）\n");
}

TEST_F(ImportTest, ReimportReplacesEveryEntryAndAppendsItsKeys) {
    listInStore({{"New", "One", "2001", {"US"}},
                 {"New", "Two", "2002", {"US"}},
                 {"New", "Three", "2003", {"US"}}});
    LibraryState old = imported({entry("Old", "Active"), entry("Old", "Cold", LibraryEntry::cold),
                                 entry("Old", "Held", LibraryEntry::suspended)});
    writeLibrary(old);
    auto& s = make();
    // Stopping at the second album leaves exactly one publication to look at.
    holdAt("Two");
    s.importPool({item("New", "One"), item("New", "Two"), item("New", "Three")});
    ASSERT_TRUE(runUntil([&] { return s.library().entries.size() == 1; }));
    settle();
    EXPECT_EQ(s.library().entries[0].key, "new|one") << "replaced at the first publication";
    // Entries are replaced at once, while the new key joins the end of the old queue. The file
    // keeps the old library until the import is over.
    EXPECT_EQ(s.library().queue, (QStringList{"old|active", "new|one"}));
    EXPECT_EQ(diskLibrary(), old);
    // A change between two publications: the next one still leaves exactly the built list.
    s.drawNextCore();
    release();
    ASSERT_TRUE(runUntil([&] { return !s.generating(); }));
    // The old key is gone from the queue by the end, and the new keys stand in pool order.
    EXPECT_EQ(s.library().queue, (QStringList{"new|one", "new|two", "new|three"}));
    QStringList keys;
    for (const LibraryEntry& e : s.library().entries)
        keys << e.key;
    EXPECT_EQ(keys, (QStringList{"new|one", "new|two", "new|three"}));
    EXPECT_EQ(s.counts(), (RecommendService::Counts{3, 0, 0}));
}

TEST_F(ImportTest, TheSuspendedListIsExact) {
    // The active entry between the two suspended ones must be left out, library order is kept, and
    // a missing year still prints its empty brackets.
    writeLibrary(imported({entry("A", "B", LibraryEntry::suspended, "1999"), entry("Act", "Ive"),
                           entry("C", "D", LibraryEntry::suspended)}));
    make().writeSuspendedList();
    EXPECT_EQ(suspendedList(), "A《B》（1999）\nC《D》（）\n");
}
