/*
 * Runs start() against libraries in different states and checks what it reads, changes and saves.
 * Without an imported library it seeds from the cloud's pool, or from the built-in list when the
 * cloud gives nothing usable, and looks the albums up in the store. An imported library is instead
 * cleaned of singles and EPs, given missing search names and advanced by one draw; one with no
 * active album is imported again. The import runs on after start() returns, so those tests wait
 * for generating() to drop, while the maintenance results are read straight away.
 */
#include "LibraryFixture.h"

#include <QDir>
#include <QFile>

class StartupTest : public LibraryTest {
protected:
    static QJsonObject album(const QString& artist, const QString& album, const QString& year) {
        return QJsonObject{{"artist", artist}, {"album", album}, {"year", year}};
    }
    // Settling before the wait matters: generating() could still be false because queued work has
    // not run, and the wait would end at once. The last settle() lets work queued by the end of
    // the import run.
    void startAndFinish() {
        svc().start();
        settle();
        ASSERT_TRUE(runUntil([&] { return !svc().generating(); }));
        settle();
    }
};

TEST_F(StartupTest, DoesNothingWithRecommendationsOff) {
    AppSettings().setRecommendEnabled(false);
    // The title has a form that start-up removes from an imported library, so unchanged bytes show
    // that the maintenance was skipped as well.
    writeLibrary(imported({entry("A", "Hit - Single"), entry("B", "Fine")}));
    const QByteArray before = libraryBytes();
    auto& s = make();
    s.start();
    settle();
    EXPECT_EQ(cloudFake.totalCount(), 0);
    EXPECT_EQ(libraryBytes(), before);
    EXPECT_TRUE(logLines().isEmpty());

    // With the file gone this would be a first launch, yet the pool is not requested.
    QFile::remove(libraryPath());
    auto& fresh = make();
    fresh.start();
    settle();
    EXPECT_EQ(cloudFake.totalCount(), 0);
    EXPECT_FALSE(fresh.generating());
}

TEST_F(StartupTest, AFirstLaunchSeedsFromTheCloudAndFillsThePoolFolder) {
    cloudFake.reply(
        "GET", "/pool",
        FakeCloudService::json({{"albums", QJsonArray{album("Radiohead", "OK Computer", "1997"),
                                                      album("Björk", "Homogenic", "1997"),
                                                      album("Nobody", "Unknown Record", "")}}}));
    // The store lists two of the three albums; the one it lacks is kept as suspended and counted
    // as having no cover.
    listInStore(
        {{"Radiohead", "OK Computer", "1997", {"US"}}, {"Björk", "Homogenic", "1997", {"CN"}}});
    make();
    startAndFinish();
    EXPECT_EQ(cloudFake.count("GET", "/pool"), 1);
    EXPECT_EQ(logLinesStarting("专辑库从云端播种"), QStringList{"专辑库从云端播种：3 张"});
    EXPECT_EQ(logLinesStarting("专辑库入库完成"),
              QStringList{"专辑库入库完成：可用 2 张，挂起 1 张（无封面）"});

    const auto disk = diskLibrary();
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->imported);
    ASSERT_EQ(disk->entries.size(), 3);
    // The cloud's records carry no search name or alternative title, so the artist's own name
    // fills the first and the second is stored empty, not absent.
    for (const LibraryEntry& e : disk->entries.mid(0, 2)) {
        EXPECT_EQ(e.artistSearch, e.artist);
        EXPECT_EQ(e.albumAlt, "");
    }
    EXPECT_EQ(readFile(AppPaths::supportDir() + "/suspended_albums.txt"),
              "Nobody《Unknown Record》（）\n");
    // Covers arrive on their own schedule, so the folder is listed only once the cover service is
    // idle. File names derive from the album keys, and the suspended album has none.
    covers->waitUntilIdle();
    QStringList expected{CoverService::coverFileName("radiohead|ok computer"),
                         CoverService::coverFileName("björk|homogenic")};
    expected.sort();
    QStringList files = QDir(AppPaths::coversPoolDir()).entryList({"*.jpg"}, QDir::Files);
    files.sort();
    EXPECT_EQ(files, expected);

    // Seeding runs only until the first import ended.
    cloudFake.clearRequests();
    auto& again = make();
    again.start();
    settle();
    EXPECT_EQ(cloudFake.count("GET", "/pool"), 0);
}

TEST_F(StartupTest, AnUnusablePoolFallsBackToTheBuiltInList) {
    // This title appears in no cloud reply below, so finding it in the library proves that the
    // built-in list was the source.
    writePool({{"Built", "Built", "In - EP", "", ""}});
    struct Case {
        const char* name;
        FakeReply reply;
    };
    // Besides failed requests, a reply falls back when it holds no usable album: an empty list, a
    // page of HTML, a bare array where an object is expected, or names made up only of spaces or
    // line breaks.
    const QList<Case> cases = {
        {"no network", FakeCloudService::drop()},
        {"server error", FakeCloudService::error("server_error", 500)},
        {"empty list", FakeCloudService::json({{"albums", QJsonArray{}}})},
        {"html", FakeCloudService::html(200, "<html><body>hello</body></html>")},
        {"array", FakeCloudService::raw(R"([{"artist":"A","album":"B"}])")},
        {"blank names", FakeCloudService::json(
                            {{"albums", QJsonArray{album(" ", "X", ""), album("Y", "\n", "")}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file makes each round a first launch again; otherwise the library saved by
        // the round before would be loaded and no seeding would happen.
        QFile::remove(libraryPath());
        home.clearSystemLog();
        cloudFake.reply("GET", "/pool", c.reply);
        make();
        startAndFinish();
        EXPECT_EQ(logLinesStarting("云端池拉取失败"),
                  QStringList{"云端池拉取失败，退回内置名单播种"});
        EXPECT_EQ(svc().library().entries.size(), 1);
        EXPECT_EQ(svc().library().entries.value(0).album, "In - EP");
        service.reset();
    }

    // Blank albums are left out and not counted.
    home.clearSystemLog();
    QFile::remove(libraryPath());
    cloudFake.reply(
        "GET", "/pool",
        FakeCloudService::json(
            {{"albums", QJsonArray{album("", "X", ""), album("Real", "Tape - EP", "")}}}));
    make();
    startAndFinish();
    EXPECT_EQ(logLinesStarting("专辑库从云端播种"), QStringList{"专辑库从云端播种：1 张"});
    EXPECT_EQ(svc().library().entries.value(0).artist, "Real");
}

TEST_F(StartupTest, AMalformedBuiltInListLeavesTheLibraryAsItWas) {
    // The three lists fail in different ways: a record without an album, cut-off JSON, and an
    // object in place of an array.
    for (const QByteArray& bytes :
         {QByteArray("[{\"artist\":\"A\"}]"), QByteArray("[1"), QByteArray("{}")}) {
        SCOPED_TRACE(bytes.toStdString());
        writePoolBytes(bytes);
        LibraryEntry cold = entry("A", "B", LibraryEntry::cold);
        // The end time lies ahead, so the sweep leaves the entry alone. With no active album left,
        // start-up turns to the built-in list, which cannot be read.
        cold.coldUntil = clock->now() + 1000;
        writeLibrary(imported({cold}));
        const QByteArray before = libraryBytes();
        home.clearSystemLog();
        auto& s = make();
        s.start();
        settle();
        EXPECT_EQ(logLinesStarting("专辑库入库失败"),
                  QStringList{"专辑库入库失败：读不到内置选碟池 pool.json"});
        // The failed import has to release the flag, since a style swap does not start while it is
        // set.
        EXPECT_FALSE(s.generating());
        EXPECT_EQ(libraryBytes(), before);
        service.reset();
    }
}

TEST_F(StartupTest, MaintainsAnImportedLibraryAndDrawsOncePerRun) {
    writePool(
        {{"Pink Floyd", "PF", "The Wall", "Wall", "1979"}, {"Other", "Oth", "Record", "", "2000"}});
    LibraryEntry wall = entry("Pink Floyd", "the wall!");
    // A search name equal to the artist counts as not filled in, so the pool's "PF" may replace
    // it; the title matches despite its case and punctuation.
    wall.artistSearch = "Pink Floyd";
    LibraryEntry record = entry("Other", "Record", LibraryEntry::active, "1999");
    LibraryEntry spelled = entry("Kept", "Apart");
    spelled.artistSearch = "Kept Elsewhere";
    // The two titles to be removed vary the case, the dash and the trailing space, and one of them
    // is suspended, so the clean-up covers more than active albums.
    LibraryState state = imported({entry("Solo", "Hit - SINGLE"), wall, record, spelled,
                                   entry("Duo", "Spring \u2013 ep ", LibraryEntry::suspended)});
    // The single stands at the head on purpose. It has to go before the draw, or the draw would be
    // spent on it and Pink Floyd's count would stay 0.
    state.queue = {"solo|hit - single", wall.key, record.key, spelled.key};
    writeLibrary(state);
    auto& s = make();
    s.start();
    const LibraryState after = s.library();
    EXPECT_EQ(
        logLinesStarting("存量清扫"),
        QStringList{
            "存量清扫：剔除单曲/EP 条目 2 张（Solo《Hit - SINGLE》、Duo《Spring \u2013 ep 》）"});
    ASSERT_EQ(after.entries.size(), 3);
    EXPECT_EQ(after.entries[0].artistSearch, "PF");
    EXPECT_EQ(after.entries[0].albumAlt, "Wall");
    EXPECT_EQ(after.entries[1].artistSearch, std::nullopt) << "its year differs";
    EXPECT_EQ(after.entries[2].artistSearch, "Kept Elsewhere");
    EXPECT_EQ(logLinesStarting("老账补名"), QStringList{"老账补名：为 1 张条目补回搜索名"});
    // The launch draw took the head off.
    EXPECT_EQ(after.queue, (QStringList{record.key, spelled.key}));
    EXPECT_EQ(after.entries[0].drawnCount, 1);

    s.start();
    EXPECT_EQ(s.library().queue, after.queue) << "one draw per run";
    settle();
    EXPECT_EQ(diskLibrary()->queue, after.queue);
}

TEST_F(StartupTest, AnEmptyQueueIsRebuiltBeforeTheLaunchDraw) {
    LibraryState state = imported({entry("A", "1"), entry("A", "2"), entry("A", "3")});
    state.queue.clear();
    writeLibrary(state);
    auto& s = make();
    s.start();
    // The order is random, so the check puts the drawn album back: two keys still queued plus the
    // one with a draw count of 1 must give all three.
    QStringList remaining = s.library().queue;
    for (const LibraryEntry& e : s.library().entries) {
        if (e.drawnCount == 1) remaining.append(e.key);
    }
    remaining.sort();
    EXPECT_EQ(remaining, (QStringList{"a|1", "a|2", "a|3"}));
    EXPECT_EQ(diskLibrary()->queue, s.library().queue);
}

TEST_F(StartupTest, AllColdReimportsWithoutDrawVerifyOrWarmUp) {
    writePool({{"Seed", "Seed", "Only - EP", "", ""}});
    LibraryEntry cold = entry("A", "B", LibraryEntry::cold);
    cold.coldUntil = clock->now() + 1000;
    // Neither entry is active, so the library is imported again from the built-in list and both
    // are replaced. The suspended one would otherwise be a reason for a re-verification pass.
    LibraryState state = imported({cold, entry("S", "T", LibraryEntry::suspended)});
    writeLibrary(state);
    auto& s = make();
    startAndFinish();
    EXPECT_EQ(s.library().entries.size(), 1);
    EXPECT_EQ(s.library().entries[0].album, "Only - EP");
    EXPECT_EQ(musicBrainz.requests().size(), 0) << "no re-verification probe";
    EXPECT_TRUE(logLinesStarting("封面预热").isEmpty());
    EXPECT_TRUE(logLinesStarting("挂起重验").isEmpty());
}

TEST_F(StartupTest, SeedPoolMapsFileEachRecordUnderItsKeys) {
    // The fields are artist, search name, title, alternative title and year. The first record is
    // filed as a|x, b|x, a|y and b|y. The second repeats its names, so it adds nothing to the
    // search and alternative maps, and its folded key turns to simplified characters. A blank
    // search name or alternative title adds no key either.
    writePool({{"A", "B", "X", "Y", "1990"},
               {"周杰倫", "周杰倫", "范特西", "范特西", "2001"},
               {"Later", "", "X", "", ""},
               {"A", "B", "Z", "", ""}});
    auto& s = make();
    const RecommendService::PoolMaps maps = s.seedPoolMaps();
    auto keys = [](const QHash<QString, PoolItem>& map) {
        QStringList list = map.keys();
        list.sort();
        return list;
    };
    EXPECT_EQ(keys(maps.byKey), (QStringList{"a|x", "a|z", "later|x", "周杰倫|范特西"}));
    EXPECT_EQ(keys(maps.byFolded), (QStringList{"a|x", "a|z", "later|x", "周杰伦|范特西"}));
    EXPECT_EQ(keys(maps.bySearch), (QStringList{"b|x", "b|z"}));
    EXPECT_EQ(keys(maps.bySearchFolded), (QStringList{"b|x", "b|z"}));
    EXPECT_EQ(keys(maps.byAlt), (QStringList{"a|y", "b|y"}));
    EXPECT_EQ(keys(maps.byAltFolded), (QStringList{"a|y", "b|y"}));
    EXPECT_EQ(maps.byKey.value("a|x").year, "1990");

    // The same service is asked again, so the maps must follow the file as it is now; an
    // unreadable list gives empty maps.
    writePoolBytes("not json");
    const RecommendService::PoolMaps none = s.seedPoolMaps();
    EXPECT_TRUE(none.byKey.isEmpty() && none.byAlt.isEmpty());
}

TEST_F(StartupTest, TheBuiltInListIsCleanAndInUse) {
    QFile file(":/pool.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto items = PoolItem::decodeList(file.readAll());
    ASSERT_TRUE(items);
    EXPECT_GE(items->size(), 150);
    QSet<QString> keys, folded;
    for (const PoolItem& item : *items) {
        SCOPED_TRACE((item.artist + " / " + item.album).toStdString());
        EXPECT_FALSE(item.artist.trimmed().isEmpty());
        EXPECT_FALSE(item.artistSearch.trimmed().isEmpty());
        EXPECT_FALSE(item.album.trimmed().isEmpty());
        EXPECT_EQ(item.year.size(), 4);
        // Start-up would strip such a title from an imported library, so the list must not ship
        // one.
        EXPECT_FALSE(RecommendService::isSingleOrEPForm(item.album));
        // Both key forms are checked before this record's own are added. A repeat would overwrite
        // an earlier record in the maps, and the size comparison at the end would fail too.
        EXPECT_FALSE(keys.contains(albumKey(item.artist, item.album)));
        EXPECT_FALSE(folded.contains(foldedAlbumKey(item.artist, item.album)));
        keys.insert(albumKey(item.artist, item.album));
        folded.insert(foldedAlbumKey(item.artist, item.album));
    }

    // A default-built Dependencies supplies the path the program uses by itself, in place of the
    // one the fixture set for the test lists.
    poolPath = RecommendService::Dependencies().poolPath;
    EXPECT_EQ(make().seedPoolMaps().byKey.size(), items->size());
}
