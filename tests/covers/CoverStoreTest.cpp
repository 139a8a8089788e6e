/*
 * Drives the cover cache through its public calls and then checks the files, indexes, dates and
 * log lines left on disk. Stores, touches and clears are queued work, so a test drains the queue
 * with waitUntilIdle() before it looks at their results. A cover lands in one of two folders, pool
 * or played, depending on the keys the fake library reports as active and on the remembered daily
 * keys. Each folder has its own index.json mapping a key to a file name and metadata. The later
 * tests also exercise the atomic file writer and the palette store.
 */
#include "CoverFixture.h"

#include "base/UserDefaults.h"
#include "core/AlbumKey.h"
#include "core/StableHash.h"
#include "covers/CoverFiles.h"
#include "covers/PaletteStore.h"
#include "support/BlockedStore.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <future>
#include <thread>

#include <unistd.h>

// A key without a bar counts as one with an empty second half, so "abc" and "abc|" share a file.
// Later bars belong to the second half: "a|b|c" is hashed as "a" and "b|c".
TEST(CoverFileName, SplitsAtFirstBarAndHashesEachHalf) {
    const QString emptyHash = QStringLiteral("14650fb0739d0383");
    struct Case {
        QString key, expected;
    } cases[] = {
        {"abc|", "e16801510db89efd-" + emptyHash + ".jpg"},
        {"abc", "e16801510db89efd-" + emptyHash + ".jpg"},
        {"a|b|c",
         stableHashHex(QStringLiteral("a")) + "-" + stableHashHex(QStringLiteral("b|c")) + ".jpg"},
        {"|abc", emptyHash + "-e16801510db89efd.jpg"},
        {QStringLiteral("周杰伦|范特西"), stableHashHex(QStringLiteral("周杰伦")) + "-" +
                                              stableHashHex(QStringLiteral("范特西")) + ".jpg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoverService::coverFileName(c.key), c.expected) << c.key.toStdString();
        // Two hashes of 16 hex digits, a dash and ".jpg" make 16 + 1 + 16 + 4 = 37, whatever the
        // length or script of the key.
        EXPECT_EQ(CoverService::coverFileName(c.key).size(), 37);
    }
}

TEST_F(CoverTest, StoreWritesOneFileAndEntryAndReadsItBack) {
    auto& service = start();
    const QString key = albumKey("Artist", "Album");
    const QString name = CoverService::coverFileName(key);
    // This overload takes no key, so the service derives it from the metadata; the index check
    // below shows that it equals albumKey() of the same artist and album.
    service.storeCoverData(png(Qt::red), meta("Artist", "Album", "1999"));
    service.storeCoverData(png(Qt::blue), meta("Artist", "Album", "2000"));
    // Both writes are still queued at this point, and the folder may only be inspected once they
    // have run.
    service.waitUntilIdle();

    // Stored twice: one file (the second bytes, as received), one entry, no temporary left.
    EXPECT_EQ(files(played()), QStringList({name, "index.json"}));
    EXPECT_EQ(readFile(played() + "/" + name), png(Qt::blue));
    const QJsonObject index = readIndex(played());
    // Stop here if the key is wrong, because the lookups below would then read empty objects.
    ASSERT_EQ(index.keys(), QStringList{key});
    EXPECT_EQ(index[key].toObject()["file"].toString(), name);
    EXPECT_EQ(index[key].toObject()["meta"].toObject()["year"].toString(), "2000");

    auto image = service.cachedImage(key);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_TRUE(service.coverExists(key));
    EXPECT_EQ(service.cachedMeta(key)->year, "2000");
    EXPECT_FALSE(service.cachedImage("nobody|nothing").has_value());
    EXPECT_FALSE(service.coverExists("nobody|nothing"));

    // A fresh service reads the same index, also under the decomposed spelling of a key.
    service.storeCoverData(png(Qt::green), QString::fromUtf8("b\xC3\xA9la|x"), meta("Béla", "x"));
    // The next service reads the index from disk, so the entry has to be written before it starts.
    service.waitUntilIdle();
    auto& again = start();
    EXPECT_TRUE(again.coverExists(key));
    // The cover was stored under a single composed é, while this key spells it as e plus a
    // combining accent. The lookup has to bring both to one form, or the same album would be
    // cached twice.
    EXPECT_TRUE(again.coverExists(QString::fromUtf8("be\xCC\x81la|x")));
}

TEST_F(CoverTest, KeyedStoreCallsBackOnMainQueueEvenWhenTheWriteFails) {
    auto& service = start();
    // With its folder gone the cover cannot be written, which forces the failure path.
    QDir(played()).removeRecursively();
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{false};
    // The callback refers to locals of this test, so it has to have run before the test returns.
    service.storeCoverData(png(Qt::red), "a|b", meta("a", "b"), [&] {
        onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        ++calls;
    });
    service.waitUntilIdle();
    // The callback is handed to the main thread. Draining the queue first makes sure it has been
    // posted, and this call then runs it.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMain);
    const QStringList log = home.systemLog();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("封面缓存写入失败："))) << log[0].toStdString();
    // A failed write must leave no entry, or the service would report a cover that has no file.
    EXPECT_FALSE(service.coverExists("a|b"));
}

// When stores arrive faster than they are written, the oldest waiting ones are dropped so that
// image data does not pile up in memory. Dropping skips the write but not the callback.
TEST_F(CoverTest, StoresBehindABusyQueueKeepOnlyTheNewestCoversWaiting) {
    auto& service = start();
    std::atomic<int> calls{0};
    const auto key = [](int i) { return QStringLiteral("a|%1").arg(i); };
    {
        // The queue stops in the first store's routing while the library's lock is held.
        std::unique_lock hold(library->mutex);
        // Read under the lock and before the store, so that any later rise in the count comes from
        // that store.
        const int queries = library->keyQueries;
        service.storeCoverData(png(Qt::red), key(0), meta("a", "0"), [&] { ++calls; });
        // Once the count moves, store 0 is running and no longer waiting. It therefore cannot be
        // passed over, and the other 19 compete for the waiting places.
        while (library->keyQueries == queries)
            std::this_thread::yield();
        for (int i = 1; i < 20; ++i) {
            service.storeCoverData(png(Qt::red), key(i), meta("a", QString::number(i)),
                                   [&] { ++calls; });
            EXPECT_LE(service.pendingStores(), CoverService::maxPendingStores);
        }
    }
    // The library lock was released at the end of the block above. Waiting while still holding it
    // would hang, since the queue needs it to go on.
    service.waitUntilIdle();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 20) << "a store passed over still calls back";
    EXPECT_EQ(service.pendingStores(), 0u);
    // Store 0 was already running, and of the others the last maxPendingStores survive. With a
    // limit of 4, for example, covers 0 and 16 to 19 would exist.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(service.coverExists(key(i)),
                  i == 0 || i >= 20 - int(CoverService::maxPendingStores))
            << i;
    // Cover 1 is the oldest one waiting, so it is the first to be passed over.
    EXPECT_TRUE(home.systemLog().contains(QStringLiteral("封面待写积压，略过较早的一张：a|1")));
}

// The folder is chosen anew at each store. Keys start out in played, and one that the library has
// since made active moves to the pool when it is stored again.
TEST_F(CoverTest, RoutingMovesACoverThatBecameActiveAndSavesBothIndexes) {
    auto& service = start();
    const QString key = "artist|album";
    const QString name = CoverService::coverFileName(key);
    service.storeCoverData(png(Qt::red), key, meta("artist", "album"));
    service.storeCoverData(png(Qt::red), "other|one", meta("other", "one"));
    service.waitUntilIdle();
    ASSERT_TRUE(QFile::exists(played() + "/" + name));

    // Changing the active keys does not touch the disk by itself here; the store that follows does
    // the move.
    library->setKeys({key});
    service.storeCoverData(png(Qt::blue), key, meta("artist", "album"));
    service.waitUntilIdle();
    EXPECT_TRUE(QFile::exists(pool() + "/" + name));
    EXPECT_FALSE(QFile::exists(played() + "/" + name));
    // Both indexes have to be saved after a move. If just the pool's were written, the played
    // index would still name a file that is gone.
    EXPECT_EQ(readIndex(pool()).keys(), QStringList{key});
    EXPECT_EQ(readIndex(played()).keys(), QStringList{"other|one"});

    // A daily key goes to the pool without asking the library, and is remembered.
    library->keyQueries = 0;
    service.noteDailyCoverKey("daily|album");
    service.waitUntilIdle();
    const int afterNote = library->keyQueries;
    EXPECT_EQ(afterNote, 1); // the reconciliation after noting
    service.storeCoverData(png(Qt::red), "daily|album", meta("daily", "album"));
    service.waitUntilIdle();
    // The count has not moved since the note, so the store recognised the daily key without a
    // library query.
    EXPECT_EQ(library->keyQueries, afterNote);
    EXPECT_TRUE(readIndex(pool()).contains("daily|album"));
    EXPECT_EQ(UserDefaults::standard().stringList("dailyCoverPoolKeys"),
              QStringList{"daily|album"});

    // Noting the same key again neither writes nor reconciles.
    UserDefaults::standard().remove("dailyCoverPoolKeys");
    // The saved list was removed just before, so a second save would show up as a stored value
    // again.
    service.noteDailyCoverKey("daily|album");
    service.waitUntilIdle();
    EXPECT_EQ(library->keyQueries, afterNote);
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue("dailyCoverPoolKeys"));
}

// The size check does not run at each store. Written bytes are added up, and reaching 5 * 1024 *
// 1024 = 5,242,880 triggers one run.
TEST_F(CoverTest, CapRunsOnceFiveMebibytesAreWrittenAndRestartsTheCount) {
    auto& service = start();
    const QString big = played() + "/old-big.jpg";
    // Makes a file of capTriggerBytes with a very old date, so that it is the first candidate for
    // removal and the folder is over the cap as soon as another cover lies beside it.
    auto placeOldBigFile = [&] {
        sparseFile(big, CoverService::capTriggerBytes);
        setModified(big, 1000);
    };
    placeOldBigFile();

    // One byte short of the trigger: the folder is already over the cap, but the count stands at
    // 5,242,879 and nothing is trimmed.
    service.storeCoverData(QByteArray(5242879, 'x'), "a|1", meta("a", "1"));
    service.waitUntilIdle();
    EXPECT_TRUE(QFile::exists(big)) << "no cap run below 5,242,880 bytes";

    // 5,242,879 + 1 reaches the trigger exactly, so the comparison has to include equality.
    service.storeCoverData(QByteArray(1, 'x'), "a|2", meta("a", "2"));
    service.waitUntilIdle();
    EXPECT_FALSE(QFile::exists(big)) << "the store reaching 5,242,880 bytes runs the cap";
    // The two new covers together hold 5,242,880 bytes, which is the 5MB reported as left.
    EXPECT_TRUE(home.systemLog().contains(
        QStringLiteral("封面缓存（播放）超 100MB：已清理最旧封面 1 张，现约 5MB")));

    placeOldBigFile();
    // The folder is over the cap again, but just 1 byte has been counted since the last run.
    service.storeCoverData(QByteArray(1, 'x'), "a|3", meta("a", "3"));
    service.waitUntilIdle();
    EXPECT_TRUE(QFile::exists(big)) << "the count restarted at 0";
}

// Files of 10 MiB each, plus a 1-byte file and an undated link, all older than the rest.
TEST_F(CoverTest, CapTrimsOldestAndUndatedFirstOnlyAboveOneHundredMebibytes) {
    // The first round fills the folder to exactly the cap, the second goes just past it.
    for (bool overByOne : {false, true}) {
        SCOPED_TRACE(overByOne);
        // Start from an empty folder, so that covers and log lines of the first round cannot
        // affect the second.
        QDir(played()).removeRecursively();
        QDir().mkpath(played());
        home.clearSystemLog();
        QJsonObject index;
        auto name = [](int i) { return CoverService::coverFileName(QString("k%1|a").arg(i)); };
        for (int i = 0; i < 10; ++i) {
            // Ten files of 10,485,760 bytes make 104,857,600, exactly 100 MiB, which does not yet
            // count as over.
            sparseFile(played() + "/" + name(i), 10485760);
            // The dates rise with i, so k0 is the oldest of the ten.
            setModified(played() + "/" + name(i), 2000 + i);
            index.insert(QString("k%1|a").arg(i), entryJson("k", "a", name(i)));
        }
        if (overByOne) {
            sparseFile(played() + "/tiny.jpg", 1);
            setModified(played() + "/tiny.jpg", 1500);
            // A link whose target is missing has no modification date to read, and such a file is
            // removed ahead of the dated ones.
            QFile::link(played() + "/missing-target", played() + "/undated.jpg");
        }
        writeIndex(played(), index);
        // No store is made in this test, so the trimming seen below is done by the start itself.
        start();

        if (!overByOne) {
            // Ten covers and index.json, all untouched.
            EXPECT_EQ(files(played()).size(), 11);
            EXPECT_TRUE(home.systemLog().isEmpty());
            continue;
        }
        // Dropping the link and the 1-byte file brings the total back to exactly 100 MiB, yet k0
        // goes too. Trimming therefore continues to a lower mark than the one that starts it, and
        // stops at 9 * 10 MiB = 90 MiB.
        QStringList expected;
        for (int i = 1; i < 10; ++i)
            expected << name(i);
        expected << "index.json";
        // The names are hashes and do not come in the order of i, so they are sorted to match the
        // folder listing.
        expected.sort();
        EXPECT_EQ(files(played()), expected);
        // A trimmed cover loses its index entry along with its file.
        EXPECT_FALSE(readIndex(played()).contains("k0|a"));
        EXPECT_TRUE(readIndex(played()).contains("k1|a"));
        EXPECT_EQ(home.systemLog(),
                  QStringList{
                      QStringLiteral("封面缓存（播放）超 100MB：已清理最旧封面 3 张，现约 90MB")});
    }
}

// A set-aside index or the temporary of an index write left by a crash, each past the cap on its
// own, must not push out covers.
TEST_F(CoverTest, FilesOfTheIndexNeverCountTowardTheCap) {
    // The only cover, and an old one: it would be the first to go if the index files below were
    // added to the total.
    writeFile(played() + "/old.jpg", png(Qt::red));
    setModified(played() + "/old.jpg", 1000);
    sparseFile(played() + "/index.json.bad", CoverService::capTriggerBytes + 1);
    sparseFile(played() + "/.index.json.Ab12Cd.tmp", CoverService::capTriggerBytes + 1);
    start();
    // Starting clears away the leftover temporary but keeps the set-aside index, and the next
    // check shows that it keeps its full length.
    EXPECT_EQ(files(played()), (QStringList{"index.json.bad", "old.jpg"}));
    EXPECT_EQ(QFileInfo(played() + "/index.json.bad").size(), CoverService::capTriggerBytes + 1);
    EXPECT_TRUE(home.systemLog().isEmpty()) << home.systemLog().join('\n').toStdString();
}

TEST_F(CoverTest, FuzzyMatchNeedsTheExactYearOrAMatchingArtistAndPrefersThePool) {
    auto& service = start();
    // Just the first key is active, so the first cover below goes to the pool and the other three
    // to played.
    library->setKeys({"the band|blue"});
    const struct {
        QString key, artist, album, year;
        QColor colour;
    } stored[] = {
        {"the band|blue", "The Band", "Blue", "1971", Qt::blue},        // pool
        {"the band feat. x|blue", "The Band", "Blue", "1971", Qt::red}, // played, same score
        {"solo|green", "Solo", "Green!", "", Qt::green},
        {"someone|yellow", "Someone", "Yellow", "1990", Qt::yellow},
    };
    for (const auto& s : stored)
        service.storeCoverData(png(s.colour), s.key, meta(s.artist, s.album, s.year));
    // Matching works on stored entries, so all four have to be written before the first query.
    service.waitUntilIdle();

    // A usable year decides alone: 1971 matches without any artist, and 1972 fails even with the
    // right one. Blanks around a year are ignored, but "1990-05-01" is no year, so the artist
    // decides and "x" does not match "Someone". Album titles are compared without case or
    // punctuation, which lets "green" find "Green!".
    const struct {
        QString album, year, artist;
        std::optional<QColor> expected;
    } cases[] = {
        {"BLUE", "1971", "the band", QColor(Qt::blue)},   // 3 in both folders: pool wins
        {"Blue", "1971", "", QColor(Qt::blue)},           // year only
        {"Blue", "1972", "The Band", std::nullopt},       // year differs
        {"Green", "2001", "Solo", std::nullopt},          // stored year empty
        {"green", "", "Solo Project", QColor(Qt::green)}, // artist contains
        {"Green", "", "Nobody", std::nullopt},            // no year, artist must match
        {"Green", "", "", std::nullopt},
        {"Yellow", " 1990 ", "x", QColor(Qt::yellow)},
        {"Yellow", "1990-05-01", "x", std::nullopt}, // not a year: artist must match
        {"!!!", "", "Solo", std::nullopt},           // album normalises to nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.album + "/" + c.year + "/" + c.artist).toStdString());
        auto image = service.cachedImageForAlbum(c.album, c.year, c.artist);
        // Stops the case on a mismatch, so the expected colour below is read only when there is
        // one.
        ASSERT_EQ(image.has_value(), c.expected.has_value());
        if (image) {
            EXPECT_EQ(image->pixelColor(0, 0), *c.expected);
        }
    }
}

// A cover's file date serves as its last use, which the cap goes by. Renewing it at most once a
// day spares a disk write at each read.
TEST_F(CoverTest, TouchRenewsTheDateOnlyOnceADay) {
    // A fixed virtual time lets the dates be compared exactly.
    auto clock = VirtualClock::install(1700000000.0);
    auto& service = start();
    for (const char* key : {"a|fresh", "a|stale", "a|unseen"})
        service.storeCoverData(png(Qt::red), key, meta("a", QString(key).mid(2)));
    service.waitUntilIdle();
    auto path = [&](const QString& key) {
        return played() + "/" + CoverService::coverFileName(key);
    };
    // 23 hours is within the day and must stay; the 25 hours of the next two are past it.
    setModified(path("a|fresh"), 1700000000.0 - 23 * 3600);
    setModified(path("a|stale"), 1700000000.0 - 25 * 3600);
    setModified(path("a|unseen"), 1700000000.0 - 25 * 3600);

    EXPECT_TRUE(service.cachedImage("a|fresh").has_value());
    EXPECT_TRUE(service.cachedImage("a|stale").has_value());
    // The second argument turns the renewal off, so this cover keeps its old date although it is
    // just as stale as the previous one.
    EXPECT_TRUE(service.cachedImage("a|unseen", false).has_value());
    // Renewing a date is queued work too, so the dates are read after the queue is empty.
    service.waitUntilIdle();
    EXPECT_EQ(modified(path("a|fresh")), 1700000000.0 - 23 * 3600);
    EXPECT_EQ(modified(path("a|stale")), 1700000000.0);
    EXPECT_EQ(modified(path("a|unseen")), 1700000000.0 - 25 * 3600);

    // By exact key, else by the fuzzy match.
    clock->advance(2 * 86400);
    // Trimmed and lowercased, these names give the stored key "a|unseen".
    service.touchCoverForAlbum(" A ", "Unseen", "");
    // No key has the album "fresh!", so this one is found through the fuzzy match, which ignores
    // the punctuation.
    service.touchCoverForAlbum("a", "fresh!", "");
    // A touch that matches nothing must pass without effect.
    service.touchCoverForAlbum("a", "nothing", "");
    service.waitUntilIdle();
    EXPECT_EQ(modified(path("a|unseen")), 1700000000.0 + 2 * 86400);
    EXPECT_EQ(modified(path("a|fresh")), 1700000000.0 + 2 * 86400);
    VirtualClock::uninstall();
}

// One bad entry discards the whole index, including the valid "a|b" beside it, and the unreadable
// bytes are kept under index.json.bad. No entry may lead to a file being moved or deleted outside
// the covers of its folder.
TEST_F(CoverTest, AMalformedIndexIsReadAsEmptyAndKeptAside) {
    const QString outside = home.path() + "/outside.jpg";
    const QJsonObject good = entryJson("a", "b", "good.jpg");
    const struct {
        const char* what;
        QByteArray json;
    } cases[] = {
        {"entry without file",
         QJsonDocument(
             QJsonObject{{"a|b", good}, {"c|d", QJsonObject{{"meta", meta("c", "d").toJson()}}}})
             .toJson()},
        {"file leading outside",
         QJsonDocument(
             QJsonObject{{"a|b", good}, {"c|d", entryJson("c", "d", "../../../outside.jpg")}})
             .toJson()},
        {"file naming the index",
         QJsonDocument(QJsonObject{{"a|b", good}, {"c|d", entryJson("c", "d", "index.json")}})
             .toJson()},
        {"file naming the set-aside index",
         QJsonDocument(QJsonObject{{"a|b", good}, {"c|d", entryJson("c", "d", "index.json.bad")}})
             .toJson()},
        {"file naming a temporary of the index",
         QJsonDocument(
             QJsonObject{{"a|b", good}, {"c|d", entryJson("c", "d", ".index.json.Ab12Cd.tmp")}})
             .toJson()},
        {"meta without year",
         QJsonDocument(QJsonObject{{"a|b", good},
                                   {"c|d", QJsonObject{{"meta", QJsonObject{{"artist", "c"}}},
                                                       {"file", "x.jpg"}}}})
             .toJson()},
        {"truncated", "{\"a|b\": {\"meta\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The files are written afresh in each round, so damage done by one case cannot hide in
        // the next.
        writeFile(outside, "precious");
        writeFile(played() + "/good.jpg", png(Qt::red));
        writeFile(played() + "/index.json", c.json);
        // Even as an active key, a tampered entry must not move anything.
        library->setKeys({"c|d", "a|b"});
        auto& service = start();
        // "a|b" is well formed and active, so its absence shows that the index was dropped as a
        // whole.
        EXPECT_FALSE(service.cachedMeta("a|b").has_value());
        EXPECT_EQ(readFile(outside), "precious");
        EXPECT_TRUE(QFile::exists(played() + "/good.jpg"));
        // The set-aside copy has to match byte for byte, so that nothing that might still be
        // recovered is lost.
        EXPECT_EQ(readFile(played() + "/index.json.bad"), c.json);
        library->setKeys({});
    }
}

// Clearing takes its place in the queue: stores queued before it are wiped, and one queued after
// it survives in a new index.
TEST_F(CoverTest, ClearEmptiesBothFoldersAndAStoreQueuedAfterItStartsTheNewIndex) {
    auto& service = start();
    service.storeCoverData(png(Qt::red), "old|one", meta("old", "one"));
    library->setKeys({"old|two"});
    service.storeCoverData(png(Qt::red), "old|two", meta("old", "two"));
    // Clearing has to remove hidden files as well, not just covers and the index.
    writeFile(pool() + "/.hidden", "x");
    service.noteDailyCoverKey("daily|one");
    service.clearCache();
    service.storeCoverData(png(Qt::blue), "new|one", meta("new", "one"));
    service.waitUntilIdle();

    EXPECT_EQ(files(pool()), QStringList{});
    EXPECT_EQ(files(played()), QStringList({CoverService::coverFileName("new|one"), "index.json"}));
    EXPECT_EQ(readIndex(played()).keys(), QStringList{"new|one"});
    EXPECT_FALSE(service.coverExists("old|one"));
    EXPECT_TRUE(service.coverExists("new|one"));
    EXPECT_EQ(library->warmUps, 1);
    EXPECT_TRUE(home.systemLog().contains(QStringLiteral("封面缓存已清理")));
    // The remembered daily keys are a setting, not cached data, and outlive the clear.
    EXPECT_EQ(UserDefaults::standard().stringList("dailyCoverPoolKeys"), QStringList{"daily|one"});

    std::atomic<int> calls{0};
    std::atomic<bool> onQueue{false};
    // Unlike the callback of a store, the completion of a clear runs on the queue's own thread and
    // not on the main one.
    service.clearCacheAsync([&] {
        onQueue = QThread::currentThread() != QCoreApplication::instance()->thread();
        ++calls;
    });
    // The queue runs in order, so when this second clear has finished, the first one and its
    // completion are done as well.
    service.clearCacheAndWait();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onQueue);
    // One warm-up for the earlier clear and one for each of these two.
    EXPECT_EQ(library->warmUps, 3);
    EXPECT_EQ(files(played()), QStringList{});
}

// A new cover is first written to a hidden temporary in the same folder and takes the target's
// name once it is complete, so a reader sees the old bytes or the new ones and not a mixture.
TEST_F(CoverTest, AnInterruptedCoverWriteLeavesTheOldFileWhole) {
    const QString target = played() + "/cover.jpg";
    const QByteArray oldBytes(300000, 'o');
    const QByteArray newBytes(300000, 'n');
    writeFile(target, oldBytes);

    // The process dies after the first chunk of the new cover reached the disk.
    EXPECT_EXIT({ CoverFiles::writeAtomically(target, newBytes, [](qint64) { _exit(9); }); },
                ::testing::ExitedWithCode(9), "");
    // The death test ran the write in a child process, so this process lives on and can look at
    // what was left on disk.
    EXPECT_EQ(readFile(target), oldBytes);

    // An empty optional means that the write succeeded; the leftover of the interrupted attempt
    // must not get in its way.
    EXPECT_EQ(CoverFiles::writeAtomically(target, newBytes), std::nullopt);
    EXPECT_EQ(readFile(target), newBytes);
    // The finished cover has to be readable by other users, even though it began as a temporary
    // file.
    EXPECT_EQ(QFileInfo(target).permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);

    // At most a hidden temporary is left beside it, which no reader takes for a cover.
    for (const QString& name : files(played())) {
        if (name != "cover.jpg") {
            EXPECT_TRUE(name.startsWith(".cover.jpg.")) << name.toStdString();
        }
    }
}

TEST_F(CoverTest, ClearCompletionRunsEvenWhenTheServiceIsGone) {
    // Created directly and not through start(), so that this test holds the sole owning pointer
    // and can let go of it.
    auto service = CoverService::create(std::make_shared<AppSettings>(), library);
    std::weak_ptr<CoverService> weak = service;
    // started reports that the first clear has reached its completion, release lets it go on.
    std::promise<void> started, release;
    // A shared future can be copied, which the completion needs because it captures it by value.
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    // The first clear holds the queue until the service has lost its last owner.
    service->clearCacheAsync([&started, released] {
        started.set_value();
        released.wait();
    });
    service->clearCacheAsync([&] { ++calls; });
    // Give up the service only once the first completion is running; the second clear is then
    // certain to be still waiting behind it.
    started.get_future().wait();
    // Destroying the service waits for its queue to run what is left.
    std::thread owner([s = std::move(service)]() mutable { s.reset(); });
    // If a queued clear did hold the service, the pointer would not expire, so the wait has a
    // limit and the test fails instead of hanging.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The weak pointer expires as soon as the last owner is gone, while the destructor is still
    // waiting in the other thread.
    while (!weak.expired() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    EXPECT_TRUE(weak.expired()) << "the queued clear kept the service alive";
    // Released after the check above, since the queue could otherwise finish first and the check
    // would prove nothing.
    release.set_value();
    // The join ends when the destructor has drained the queue, so the count is final when it is
    // read.
    owner.join();
    EXPECT_EQ(calls, 1);
}

// The indexes and the palettes hold what they were handed while their files cannot be written,
// say so once and write it once they can.
TEST_F(CoverTest, FailedWritesOfTheIndexesAndPalettesAreKeptRetriedAndToldOnce) {
    auto clock = VirtualClock::install(1700000000.0);
    // Both rounds of the "pool" artist are active and go to the pool; the "played" covers are
    // unknown to the library and go to the other folder.
    library->setKeys({"pool|1", "pool|2"});
    auto& service = start();
    PaletteStore palettes;
    // Builds the write action for one artist. The artist is captured by value because the
    // parameter is gone by the time the action runs.
    const auto storeCover = [&](const QString& artist) {
        return [&service, artist](int round) {
            service.storeCoverData(png(Qt::red), artist + "|" + QString::number(round),
                                   meta(artist, QString::number(round)));
        };
    };
    // Builds the check for a file's content. Requiring exactly both keys shows that the entry of
    // the blocked round was kept and not replaced by the later one.
    const auto keysAre = [](const QStringList& keys) {
        return [keys](const QByteArray& bytes) {
            QStringList found = QJsonDocument::fromJson(bytes).object().keys();
            found.sort();
            return found == keys;
        };
    };
    // Each row gives the name used in the log, the file to block, the action that writes round 1
    // or 2, and the content expected in the end.
    const BlockedStore stores[] = {
        {"封面索引（推荐池）", pool() + "/index.json", storeCover("pool"),
         keysAre({"pool|1", "pool|2"})},
        {"封面索引（播放）", played() + "/index.json", storeCover("played"),
         keysAre({"played|1", "played|2"})},
        {"封面配色", PaletteStore::filePath(),
         [&](int round) {
             palettes.store(RawPalette{double(round), 0.5, 0.4, 30, 0.2, 0.6, false, 0.3},
                            "p|" + QString::number(round));
         },
         keysAre({"p|1", "p|2"})},
    };
    for (const BlockedStore& store : stores)
        expectKeptRetriedAndToldOnce(store, *clock, home);
    // Matching keys alone do not prove a usable index, so the file also has to pass the service's
    // own strict decoder.
    EXPECT_TRUE(CoverService::decodeIndex(readFile(pool() + "/index.json")));
    VirtualClock::uninstall();
}
