#include "HistoryFixture.h"

#include "base/AtomicFile.h"
#include "core/AlbumKey.h"
#include "recommend/RecordStore.h"

#include <QFile>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace {

class RecordStoreTest : public HistoryTest {
protected:
    // A store over "records.json" that counts its writes and can be made to fail them.
    std::unique_ptr<RecordStore> open() {
        return std::make_unique<RecordStore>(
            path(), [this](const QString& file, const QByteArray& bytes) -> Result<void> {
                ++writes;
                if (failWrites) return Error{"test", 1, "refused"};
                return AtomicFile::write(file, bytes);
            });
    }
    static QString path() { return dataFile("records.json"); }
    static QJsonObject onDisk() { return jsonObject(readFile(path())); }
    static QStringList keysOf(const QList<RecordStore::RecentAlbum>& albums) {
        QStringList keys;
        for (const auto& album : albums)
            keys.append(album.key);
        return keys;
    }
    // Hears every title of an album, one a minute.
    void hearAll(RecordStore& store, const QString& album, int titles) {
        for (int i = 1; i <= titles; ++i) {
            store.recordTrack(track("Artist", album, QStringLiteral("T%1").arg(i)));
            clock->advance(60);
        }
    }

    std::atomic<int> writes = 0;
    std::atomic<bool> failWrites = false;
};

TEST_F(RecordStoreTest, CountsAPlayOnEnteringAnAlbumAndEachDistinctTitleOnce) {
    auto store = open();
    store->recordTrack(track("Artist", "A", "A1"));
    store->recordTrack(track("Artist", "A", "A2"));
    store->recordTrack(track("Artist", "A", "A3"));
    store->recordTrack(track("Other", "B", "B1"));
    clock->advance(30);
    store->recordTrack(track("Artist", "A", "A1"));

    const auto records = store->records();
    const AlbumRecord a = records.value("artist|a");
    EXPECT_EQ(a.playCount, 2);
    EXPECT_EQ(a.trackTitles, (QStringList{"A1", "A2", "A3"}));
    EXPECT_EQ(a.lastPlayed, startTime() + 30);
    EXPECT_EQ(a.trackHeardAt->value("A1"), startTime() + 30);
    EXPECT_EQ(a.trackHeardAt->value("A2"), startTime());
    EXPECT_EQ(records.value("other|b").playCount, 1);

    // The same track again renews its time but counts nothing.
    clock->advance(30);
    store->recordTrack(track("Artist", "A", "A1"));
    const AlbumRecord again = store->records().value("artist|a");
    EXPECT_EQ(again.playCount, 2);
    EXPECT_EQ(again.trackTitles.size(), 3);
    EXPECT_EQ(again.lastPlayed, startTime() + 60);
    EXPECT_EQ(again.trackHeardAt->value("A1"), startTime() + 60);

    // The file holds what memory holds, whole.
    store->flush();
    EXPECT_EQ(RecordStore::decode(onDisk()), store->records());
}

TEST_F(RecordStoreTest, EmptyAlbumsAreIgnoredAndUntitledReportsStillCount) {
    auto store = open();
    store->recordTrack(track("Artist", "A", "A1"));
    store->flush();
    const int before = writes;
    store->recordTrack(track("Artist", "", "Jingle"));
    store->flush();
    EXPECT_EQ(writes, before);
    EXPECT_EQ(store->heardAlbumCount(), 1);
    // The empty report did not end the album: no second play.
    store->recordTrack(track("Artist", "A", "A2"));
    EXPECT_EQ(store->records().value("artist|a").playCount, 1);

    store->recordTrack(track("Artist", "Untitled"));
    const AlbumRecord untitled = store->records().value("artist|untitled");
    EXPECT_EQ(untitled.playCount, 1);
    EXPECT_TRUE(untitled.trackTitles.isEmpty());
    EXPECT_FALSE(untitled.trackHeardAt.has_value());
    store->flush();
    EXPECT_FALSE(onDisk().value("artist|untitled").toObject().contains("trackHeardAt"));
}

TEST_F(RecordStoreTest, ResetSessionAndRestartCountANewPlay) {
    {
        auto store = open();
        store->recordTrack(track("Artist", "A", "A1"));
        store->resetSession();
        store->recordTrack(track("Artist", "A", "A2"));
        EXPECT_EQ(store->records().value("artist|a").playCount, 2);
    }
    // The next start does not know what played before it.
    auto store = open();
    store->recordTrack(track("Artist", "A", "A3"));
    EXPECT_EQ(store->records().value("artist|a").playCount, 3);
}

TEST_F(RecordStoreTest, SpellingsOfOneAlbumShareTheFirstReportsRecord) {
    auto store = open();
    store->recordTrack(track("The Artist", "Café", "One"));
    store->recordTrack(track("  the ARTIST ", "CAFÉ\n", "Two"));
    // Decomposed é, and a decomposed title that names a title already heard.
    store->recordTrack(track("the artist", "cafe\u0301", "One"));
    store->recordTrack(track("the artist", "cafe\u0301", "Caf\u0065\u0301"));
    store->recordTrack(track("the artist", "cafe\u0301", "Caf\u00e9"));

    ASSERT_EQ(store->heardAlbumCount(), 1);
    const AlbumRecord record = store->records().value(albumKey("The Artist", "Café"));
    EXPECT_EQ(record.artist, "The Artist");
    EXPECT_EQ(record.album, "Café");
    EXPECT_EQ(record.playCount, 1);
    EXPECT_EQ(record.trackTitles, (QStringList{"One", "Two", "Caf\u00e9"}));
}

TEST_F(RecordStoreTest, CompletionNeedsEveryTrackWithinOneWeek) {
    auto store = open();
    // Ten tracks heard across eight days: the first one falls out of the week.
    for (int i = 1; i <= 10; ++i) {
        store->recordTrack(track("Artist", "Slow", QStringLiteral("T%1").arg(i)));
        clock->advance(i <= 2 ? 86400 * 4 : 3600);
    }
    store->setTotalTracks("artist|slow", 10);
    EXPECT_FALSE(store->records().value("artist|slow").completedAt.has_value());
    // Hearing it again within the week completes the album.
    store->recordTrack(track("Artist", "Slow", "T1"));
    EXPECT_EQ(store->records().value("artist|slow").completedAt, clock->now());

    // A stamp stands for a week: a new full hearing the next day does not renew it.
    const double stamped = clock->now();
    clock->advance(86400);
    hearAll(*store, "Slow", 10);
    EXPECT_EQ(store->records().value("artist|slow").completedAt, stamped);
    // After the week it is renewed by the next report that finds the album whole.
    clock->advance(RecordStore::week - 86400);
    hearAll(*store, "Slow", 10);
    EXPECT_GT(*store->records().value("artist|slow").completedAt, stamped + RecordStore::week);
}

TEST_F(RecordStoreTest, SetTotalTracksStampsAtOnceAndWritesOnlyChanges) {
    auto store = open();
    hearAll(*store, "Short", 3);
    store->flush();
    const int before = writes;

    store->setTotalTracks("artist|unknown", 3);
    store->setTotalTracks("artist|short", 0);
    store->setTotalTracks("artist|short", -2);
    store->flush();
    EXPECT_EQ(writes, before);
    EXPECT_EQ(store->heardAlbumCount(), 1);

    // More tracks than were heard: stored, not complete.
    store->setTotalTracks("artist|short", 4);
    store->flush();
    EXPECT_EQ(writes, before + 1);
    EXPECT_FALSE(store->records().value("artist|short").completedAt.has_value());
    // The same count again writes nothing.
    store->setTotalTracks("artist|short", 4);
    store->flush();
    EXPECT_EQ(writes, before + 1);
    // Fewer: complete at once.
    store->setTotalTracks("artist|short", 3);
    EXPECT_EQ(store->records().value("artist|short").completedAt, clock->now());
    store->flush();
    EXPECT_EQ(onDisk().value("artist|short").toObject().value("totalTracks").toInteger(), 3);
}

TEST_F(RecordStoreTest, WeeklyStatsLeaveSinglesOutAndCountUnknownCounts) {
    auto store = open();
    hearAll(*store, "Old", 2);
    store->setTotalTracks("artist|old", 2);
    clock->advance(RecordStore::week + 1);

    hearAll(*store, "Unknown", 5);
    hearAll(*store, "Single", 1);
    store->setTotalTracks("artist|single", 1);
    hearAll(*store, "Whole", 2);
    store->setTotalTracks("artist|whole", 2);
    hearAll(*store, "Half", 1);
    store->setTotalTracks("artist|half", 2);

    EXPECT_TRUE(store->records().value("artist|single").completedAt.has_value());
    EXPECT_FALSE(store->records().value("artist|unknown").completedAt.has_value());
    // Old is out of the week both ways.
    EXPECT_EQ(store->weeklyStats(), (std::pair<qint64, qint64>{3, 1}));
}

TEST_F(RecordStoreTest, RecentAlbumsAreMostRecentFirstUpToTheLimit) {
    auto store = open();
    for (const char* album : {"A", "B", "C"}) {
        store->recordTrack(track("Artist", album, "x"));
        clock->advance(1);
    }
    store->recordTrack(track("Artist", "A", "y"));

    const auto all = store->recentAlbums(100000);
    EXPECT_EQ(keysOf(all), (QStringList{"artist|a", "artist|c", "artist|b"}));
    EXPECT_EQ(all.first().artist, "Artist");
    EXPECT_EQ(all.first().album, "A");
    EXPECT_EQ(keysOf(store->recentAlbums(2)), (QStringList{"artist|a", "artist|c"}));
    EXPECT_TRUE(store->recentAlbums(0).isEmpty());
}

TEST_F(RecordStoreTest, TheFileHasTheRecordsFieldsAndOmitsAbsentOptions) {
    auto store = open();
    store->recordTrack(track("Artist", "A", "A1"));
    store->recordTrack(track("Artist", "B"));
    store->flush();
    const QJsonObject file = onDisk();
    const QJsonObject a = file.value("artist|a").toObject();
    EXPECT_EQ(QStringList(a.keys()), (QStringList{"album", "artist", "lastPlayed", "playCount",
                                                  "totalTracks", "trackHeardAt", "trackTitles"}));
    EXPECT_EQ(a.value("trackHeardAt").toObject().value("A1").toDouble(), startTime());
    EXPECT_EQ(
        QStringList(file.value("artist|b").toObject().keys()),
        (QStringList{"album", "artist", "lastPlayed", "playCount", "totalTracks", "trackTitles"}));
}

// What the file may hold: the six keys with their types; the two optional ones absent or null;
// whole numbers where integers are wanted.
TEST_F(RecordStoreTest, DecodingIsStrict) {
    const QByteArray good =
        R"({"artist":"X","album":"Y","playCount":2,"trackTitles":["t"],"totalTracks":3.0,)"
        R"("lastPlayed":1.5)";
    const struct {
        const char* name;
        QByteArray record;
        bool decodes;
    } cases[] = {
        {"required keys only", good + "}", true},
        {"optional keys", good + R"(,"completedAt":2,"trackHeardAt":{"t":1.25}})", true},
        {"optional keys null", good + R"(,"completedAt":null,"trackHeardAt":null})", true},
        {"unknown key", good + R"(,"extra":true})", true},
        {"missing artist",
         R"({"album":"Y","playCount":2,"trackTitles":[],"totalTracks":3,)"
         R"("lastPlayed":1})",
         false},
        {"fractional playCount",
         R"({"artist":"X","album":"Y","playCount":2.5,"trackTitles":[],)"
         R"("totalTracks":3,"lastPlayed":1})",
         false},
        {"text lastPlayed",
         R"({"artist":"X","album":"Y","playCount":2,"trackTitles":[],)"
         R"("totalTracks":3,"lastPlayed":"1"})",
         false},
        {"title not text",
         R"({"artist":"X","album":"Y","playCount":2,"trackTitles":[1],)"
         R"("totalTracks":3,"lastPlayed":1})",
         false},
        {"heard time not a number", good + R"(,"trackHeardAt":{"t":"now"}})", false},
        {"completedAt not a number", good + R"(,"completedAt":true})", false},
        {"record not an object", "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject root = jsonObject("{\"x|y\":" + c.record + "}");
        ASSERT_FALSE(root.isEmpty());
        EXPECT_EQ(RecordStore::decode(root).has_value(), c.decodes);
    }
}

// A file that cannot be used as a whole starts an empty history; the file is kept beside as it
// was, and the first report writes a fresh one.
TEST_F(RecordStoreTest, AnUnusableFileIsSetAsideAndReplacedByTheFirstReport) {
    const QByteArray valid =
        R"("ok|one":{"artist":"Ok","album":"One","playCount":1,"trackTitles":[],)"
        R"("totalTracks":0,"lastPlayed":1})";
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"malformed record", "{" + valid + R"(,"bad|two":{"artist":"Bad"}})"},
        {"truncated", "{" + valid.left(40)},
        {"not an object", "[1,2]"},
        {"empty", ""},
        {"trailing comma", "{" + valid + ",}"},
        {"text after the object", "{" + valid + "} x"},
        {"two objects", "{" + valid + "}{}"},
        {"no colon", R"({"ok|one" {}})"},
        {"no value", R"({"ok|one":})"},
        {"unterminated key", R"({"ok|one)"},
        {"bracket closes a brace", "{" + valid.left(valid.size() - 1) + "]}"},
        {"bare key", "{ok:" + valid.mid(valid.indexOf(':') + 1) + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path() + ".bad");
        ASSERT_TRUE(writeFile(path(), c.content));
        auto store = open();
        EXPECT_EQ(store->heardAlbumCount(), 0);
        EXPECT_TRUE(QFile::exists(path() + ".bad"));
        EXPECT_EQ(readFile(path() + ".bad"), c.content);
        EXPECT_FALSE(QFile::exists(path()));
        store->recordTrack(track("New", "Album", "t"));
        store->flush();
        EXPECT_EQ(QStringList(onDisk().keys()), QStringList{"new|album"});
    }

    // A missing file is not bad.
    QFile::remove(path());
    QFile::remove(path() + ".bad");
    auto store = open();
    EXPECT_EQ(store->heardAlbumCount(), 0);
    EXPECT_FALSE(QFile::exists(path() + ".bad"));
}

TEST_F(RecordStoreTest, AFailedWriteKeepsTheChangeForTheNextWrite) {
    auto store = open();
    store->recordTrack(track("Artist", "A", "A1"));
    store->flush();
    failWrites = true;
    store->recordTrack(track("Artist", "B", "B1"));
    store->flush();
    EXPECT_EQ(store->heardAlbumCount(), 2);
    EXPECT_EQ(QStringList(onDisk().keys()), QStringList{"artist|a"});
    failWrites = false;
    store->recordTrack(track("Artist", "C", "C1"));
    store->flush();
    EXPECT_EQ(QStringList(onDisk().keys()), (QStringList{"artist|a", "artist|b", "artist|c"}));
}

// A failed write stays pending with no new change: tried again after a growing delay, at once on
// a new change and at the quit, told once when it starts failing and once when it lands.
TEST_F(RecordStoreTest, AFailedWriteIsRetriedUntilItLandsAndToldOnce) {
    auto store = open();
    failWrites = true;
    store->recordTrack(track("Artist", "A", "A1"));
    store->flush();
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(store->saved());
    for (const auto& [wait, total] : {std::pair{0.9, 1}, {0.1, 2}, {1.9, 2}, {0.1, 3}}) {
        clock->advance(wait);
        store->flush();
        EXPECT_EQ(writes, total) << wait;
    }
    store->recordTrack(track("Artist", "B", "B1"));
    store->flush();
    EXPECT_EQ(writes, 4);
    EXPECT_EQ(logLines().filter("听歌记录写入失败").size(), 1);
    EXPECT_TRUE(logLines().filter("听歌记录写入失败").value(0).contains("refused"));

    EXPECT_FALSE(store->flushAtQuit(10));
    EXPECT_EQ(writes, 5);
    EXPECT_EQ(logLines().filter("听歌记录退出前仍未能写入磁盘").size(), 1);
    failWrites = false;
    EXPECT_TRUE(store->flushAtQuit(10));
    EXPECT_EQ(writes, 6);
    EXPECT_EQ(QStringList(onDisk().keys()), (QStringList{"artist|a", "artist|b"}));
    EXPECT_TRUE(store->saved());
    EXPECT_EQ(logLines().filter("听歌记录又能写入磁盘了").size(), 1);
    EXPECT_EQ(logLines().filter("听歌记录写入失败").size(), 1);

    clock->advance(FailedWrites::longestDelay * 2);
    store->flush();
    EXPECT_EQ(writes, 6);
}

// Changes return at once; a write that is under way takes none of them, and the next write
// takes all of them, in their latest state.
TEST_F(RecordStoreTest, ChangesDuringAWriteAreFoldedIntoTheNextOne) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    QList<QJsonObject> written;
    RecordStore store(path(), [&](const QString& file, const QByteArray& bytes) -> Result<void> {
        std::unique_lock lock(mutex);
        written.append(jsonObject(bytes));
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return AtomicFile::write(file, bytes);
    });
    store.recordTrack(track("Artist", "A", "A1"));
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inside; });
    }
    // The first write is held (and with it the virtual clock): these wait for the next write,
    // whatever their number.
    for (int i = 2; i <= 40; ++i) {
        store.recordTrack(track("Artist", "A", QStringLiteral("A%1").arg(i)));
    }
    store.recordTrack(track("Artist", "B", "B1"));
    store.setTotalTracks("artist|a", 40);
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    store.flush();

    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(QStringList(written[0].keys()), QStringList{"artist|a"});
    const auto latest = RecordStore::decode(written[1]);
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(*latest, store.records());
    EXPECT_EQ(latest->value("artist|a").trackTitles.size(), 40);
    EXPECT_TRUE(latest->value("artist|a").completedAt.has_value());
    EXPECT_EQ(RecordStore::decode(onDisk()), store.records());
}

// Read later, the history takes the reports that came while it was loading, in their order,
// writes nothing before, and tells its owner on the main queue.
TEST_F(RecordStoreTest, ReportsBeforeTheLoadWaitForItAndNothingIsWrittenBefore) {
    {
        auto store = open();
        store->recordTrack(track("Artist", "Old", "O1"));
        store->setTotalTracks("artist|old", 2);
    }
    const QByteArray before = readFile(path());
    writes = 0;

    RecordStore store(
        path(),
        [this](const QString& file, const QByteArray& bytes) {
            ++writes;
            return AtomicFile::write(file, bytes);
        },
        RecordStore::Load::later);
    int loadedCalls = 0;
    store.onLoaded = [&] { ++loadedCalls; };
    bool ranWhenLoaded = false;
    store.whenLoaded([&] { ranWhenLoaded = true; });

    clock->advance(60);
    store.recordTrack(track("Artist", "Old", "O2"));
    store.recordTrack(track("Artist", "New", "N1"));
    store.resetSession();
    store.recordTrack(track("Artist", "New", "N2"));
    EXPECT_FALSE(store.isLoaded());
    EXPECT_EQ(store.heardAlbumCount(), 0);
    EXPECT_EQ(store.weeklyStats(), (std::pair<qint64, qint64>{0, 0}));
    EXPECT_TRUE(store.recentAlbums(10).isEmpty());
    EXPECT_FALSE(ranWhenLoaded);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(readFile(path()), before);

    store.loadInBackground();
    store.flush();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_TRUE(ranWhenLoaded);
    EXPECT_EQ(loadedCalls, 0) << "on the main queue, not from the loading thread";
    clock->settle();
    EXPECT_EQ(loadedCalls, 1);

    const auto records = store.records();
    EXPECT_EQ(records.value("artist|old").playCount, 2);
    EXPECT_EQ(records.value("artist|old").completedAt, startTime() + 60);
    EXPECT_EQ(records.value("artist|new").playCount, 2);
    EXPECT_EQ(records.value("artist|new").trackTitles, (QStringList{"N1", "N2"}));
    EXPECT_EQ(store.weeklyStats(), (std::pair<qint64, qint64>{2, 1}));
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(RecordStore::decode(onDisk()), records);
}

} // namespace

// A quit before the history is read keeps what arrived: the load runs to its end (started when
// nobody has) and the file holds both what it had and what came meanwhile.
TEST_F(RecordStoreTest, AQuitBeforeTheLoadEndsWritesWhatArrivedMergedWithTheFile) {
    {
        auto store = open();
        store->recordTrack(track("Artist", "Old", "O1"));
        store->flush();
    }
    const QByteArray before = readFile(path());
    {
        // Nothing arrived: the quit neither reads nor writes.
        RecordStore idle(path(), {}, RecordStore::Load::later);
        EXPECT_TRUE(idle.flushAtQuit(10));
        EXPECT_FALSE(idle.isLoaded());
    }
    EXPECT_EQ(readFile(path()), before);

    RecordStore store(path(), {}, RecordStore::Load::later);
    clock->advance(60);
    store.recordTrack(track("Artist", "New", "N1"));
    store.recordTrack(track("Artist", "Old", "O2"));
    EXPECT_TRUE(store.flushAtQuit(10));
    EXPECT_TRUE(store.isLoaded());
    const auto written = RecordStore::decode(onDisk());
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(QStringList(written->keys()).size(), 2);
    EXPECT_EQ(written->value("artist|new").trackTitles, QStringList{"N1"});
    EXPECT_EQ(written->value("artist|old").trackTitles, (QStringList{"O1", "O2"}));
    EXPECT_TRUE(logLines().join('\n').contains(QStringLiteral("退出时听歌记录仍在读入")));

    // Loaded, with nothing left to write: at once.
    EXPECT_TRUE(store.flushAtQuit(0));
}

// The file is read one record at a time: whatever JSON allows between and inside the records
// reads as the whole document would.
TEST_F(RecordStoreTest, TheFileIsReadRecordByRecordAsAWholeParseWouldReadIt) {
    const auto record = [](const QByteArray& album, double lastPlayed, const QByteArray& title) {
        return R"({"artist":"A","album":")" + album + R"(","playCount":1,"trackTitles":[")" +
               title + R"("],"totalTracks":0,"lastPlayed":)" + QByteArray::number(lastPlayed) + "}";
    };
    const QByteArray text = " \n{ \"a|b\" :\t" + record("B", 5, R"(x } ] , { \" \\)") + " ,\r\n" +
                            R"("a|caf\u00e9":)" + record("Cafe", 6, "t") + "," +
                            // The same key decomposed: the later play wins whichever comes first.
                            QByteArray("\"a|cafe\xCC\x81\":") + record("Cafe late", 9, "t") + "," +
                            R"("a|z":)" + record("Z", 1, "{[") + "\n}\n";
    ASSERT_TRUE(writeFile(path(), text));
    const QHash<QString, AlbumRecord> expected = *RecordStore::decode(jsonObject(text));
    auto store = open();
    EXPECT_FALSE(QFile::exists(path() + ".bad"));
    const QHash<QString, AlbumRecord> read = store->records();
    EXPECT_EQ(read.size(), 3);
    EXPECT_EQ(read, expected);
    EXPECT_EQ(read.value(QString::fromUtf8("a|caf\xC3\xA9")).album, "Cafe late");
    EXPECT_EQ(read.value("a|b").trackTitles, QStringList{R"(x } ] , { " \)"});

    ASSERT_TRUE(writeFile(path(), " { } "));
    EXPECT_EQ(open()->heardAlbumCount(), 0);
    EXPECT_FALSE(QFile::exists(path() + ".bad"));
}
