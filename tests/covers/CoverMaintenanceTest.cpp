/*
 * Checks the upkeep of covers in two folders, pool and played: migration from a single folder at
 * start, renaming to file names derived from the key, and reconciliation with current membership.
 * A test prepares files, an index.json and the library's keys, then calls start or
 * reconcileCoverPools and compares folders, indexes and log lines. The library's keys and the
 * daily cover keys put an album in pool; an album in neither belongs in played. After calls on a
 * running service, waitUntilIdle comes before the disk is inspected. The counts in the log show
 * which step did the work.
 */
#include "CoverFixture.h"

#include "base/UserDefaults.h"

namespace {

// Expected names come from the service's own naming function, so the tests built on it check that
// files and indexes agree, not what the names look like.
QString hashed(const QString& key) {
    return CoverService::coverFileName(key);
}

} // namespace

// The old single-folder layout: an active album, a daily album, an entry whose file already sits
// in played, one whose file is nowhere, loose files of several kinds.
TEST_F(CoverTest, LegacyLayoutIsMigratedRenamedAndReconciledOnceAtStart) {
    const QString covers = AppPaths::coversDir();
    // Two memberships lead to pool: active|x through the library's keys and daily|y through the
    // stored daily list. placed|z and gone|w are in neither.
    library->setKeys({"active|x"});
    UserDefaults::standard().setStringList("dailyCoverPoolKeys", {"daily|y"});
    writeIndex(covers, QJsonObject{
                           {"active|x", entryJson("active", "x", "old-active.jpg")},
                           {"daily|y", entryJson("daily", "y", "old-daily.jpg")},
                           {"placed|z", entryJson("placed", "z", "old-placed.jpg")},
                           {"gone|w", entryJson("gone", "w", "old-gone.jpg")},
                       });
    writeFile(covers + "/old-active.jpg", "A");
    writeFile(covers + "/old-daily.jpg", "D");
    writeFile(played() + "/old-placed.jpg", "P");
    for (const char* loose : {"loose.jpg", "SHOUT.JPG", "keep.jpeg", "keep.png"})
        writeFile(covers + "/" + loose, loose);

    auto& service = start();
    // Migration counts one entry for pool and two for played, and the renames match.
    // Reconciliation then moves one from played to pool, which leaves pool with two indexed covers
    // and played with one. gone|w has no file and is not counted, nor are the loose files.
    EXPECT_EQ(home.systemLog(), QStringList({
                                    QStringLiteral("封面分池迁移完成：推荐池 1 张、播放 2 张"),
                                    QStringLiteral("封面改名迁移：pool 池改名 1 个"),
                                    QStringLiteral("封面改名迁移：played 池改名 2 个"),
                                    QStringLiteral("封面归属对账：搬家 1 张"),
                                }));
    EXPECT_FALSE(QFile::exists(covers + "/index.json"));
    EXPECT_EQ(files(covers), QStringList({"keep.jpeg", "keep.png"}));

    QStringList poolFiles{hashed("active|x"), hashed("daily|y"), "index.json"};
    // The lists are compared in sorted order, because hashed names need not follow the order of
    // the keys.
    poolFiles.sort();
    EXPECT_EQ(files(pool()), poolFiles);
    // Loose .jpg files move to played whatever the case of their extension and keep their names.
    // They get no index entry, while .jpeg and .png files stay in the old folder.
    QStringList playedFiles{hashed("placed|z"), "SHOUT.JPG", "loose.jpg", "index.json"};
    playedFiles.sort();
    EXPECT_EQ(files(played()), playedFiles);
    EXPECT_EQ(readFile(pool() + "/" + hashed("daily|y")), "D");
    EXPECT_EQ(readIndex(played()).keys(), QStringList{"placed|z"});
    EXPECT_EQ(readIndex(pool())["daily|y"].toObject()["file"].toString(), hashed("daily|y"));
    EXPECT_TRUE(service.coverExists("active|x"));
    EXPECT_FALSE(service.cachedMeta("gone|w").has_value());

    // Nothing left to do: a second start logs nothing and changes nothing.
    const QByteArray poolIndex = readFile(pool() + "/index.json");
    home.clearSystemLog();
    start();
    EXPECT_EQ(home.systemLog(), QStringList{});
    EXPECT_EQ(files(pool()), poolFiles);
    EXPECT_EQ(files(played()), playedFiles);
    // Comparing bytes catches a rewrite that changes the index even if the folder listing stays
    // the same.
    EXPECT_EQ(readFile(pool() + "/index.json"), poolIndex);
}

TEST_F(CoverTest, UnreadableLegacyIndexStaysUnlessLooseCoversMoveOut) {
    const QString covers = AppPaths::coversDir();
    // In the first pass there is nothing to move, so the unreadable index stays in place. In the
    // second, loose.jpg gives the migration work: the picture goes to played and the index is set
    // aside as index.json.bad with its bytes unchanged. The log still says 0 and 0, because the
    // counts leave out loose files.
    for (bool withLooseJpg : {false, true}) {
        SCOPED_TRACE(withLooseJpg);
        home.clearSystemLog();
        writeFile(covers + "/index.json", "{ not json");
        if (withLooseJpg) writeFile(covers + "/loose.jpg", "L");
        start();
        if (!withLooseJpg) {
            EXPECT_EQ(readFile(covers + "/index.json"), "{ not json");
            EXPECT_EQ(home.systemLog(), QStringList{});
            continue;
        }
        EXPECT_FALSE(QFile::exists(covers + "/index.json"));
        EXPECT_EQ(readFile(covers + "/index.json.bad"), "{ not json");
        EXPECT_EQ(readFile(played() + "/loose.jpg"), "L");
        EXPECT_EQ(home.systemLog(),
                  QStringList{QStringLiteral("封面分池迁移完成：推荐池 0 张、播放 0 张")});
    }
}

TEST_F(CoverTest, RenamingFollowsTheFileThatExists) {
    // A file under its old name is renamed (moved|a and ends|). A file already under the new name
    // needs just its index entry changed (already|b). With neither file present, the entry keeps
    // the old name (lost|c). The first two situations make up the 3 in the log line.
    writeIndex(played(), QJsonObject{
                             {"moved|a", entryJson("moved", "a", "old-moved.jpg")},
                             {"already|b", entryJson("already", "b", "old-already.jpg")},
                             {"lost|c", entryJson("lost", "c", "old-lost.jpg")},
                             {"ends|", entryJson("ends", "", "old-ends.jpg")},
                         });
    writeFile(played() + "/old-moved.jpg", "M");
    writeFile(played() + "/" + hashed("already|b"), "B");
    writeFile(played() + "/old-ends.jpg", "E");

    start();
    EXPECT_EQ(home.systemLog(), QStringList{QStringLiteral("封面改名迁移：played 池改名 3 个")});
    const QJsonObject index = readIndex(played());
    EXPECT_EQ(index["moved|a"].toObject()["file"].toString(), hashed("moved|a"));
    EXPECT_EQ(index["already|b"].toObject()["file"].toString(), hashed("already|b"));
    EXPECT_EQ(index["lost|c"].toObject()["file"].toString(), "old-lost.jpg");
    EXPECT_EQ(index["ends|"].toObject()["file"].toString(),
              CoverService::coverFileName("ends") /* empty album half */);
    // The suffix is written out so that a change in the naming shows here; expectations built with
    // hashed would change along with it and still pass.
    EXPECT_TRUE(hashed("ends|").endsWith("-14650fb0739d0383.jpg"));
    EXPECT_EQ(readFile(played() + "/" + hashed("moved|a")), "M");
    EXPECT_FALSE(QFile::exists(played() + "/old-moved.jpg"));
}

TEST_F(CoverTest, ReconciliationFollowsMembershipAndDropsEntriesWithoutFiles) {
    auto& service = start();
    // The keys are set before storing, so leaving|a and vanished|b go to pool, while daily|c, in
    // neither list, goes to played.
    library->setKeys({"leaving|a", "vanished|b"});
    service.storeCoverData(png(Qt::red), "leaving|a", meta("leaving", "a"));
    service.storeCoverData(png(Qt::red), "vanished|b", meta("vanished", "b"));
    service.storeCoverData(png(Qt::red), "daily|c", meta("daily", "c"));
    service.waitUntilIdle();
    // Deleting the file directly leaves an index entry that points at nothing.
    QFile::remove(pool() + "/" + hashed("vanished|b"));
    home.clearSystemLog();

    // With the library empty, reconciliation drops vanished|b and moves leaving|a to played.
    // Noting the daily key then moves daily|c the other way, so the line for one moved cover
    // appears twice.
    library->setKeys({});
    service.reconcileCoverPools();
    service.noteDailyCoverKey("daily|c");
    service.waitUntilIdle();
    EXPECT_EQ(home.systemLog(),
              QStringList({
                  QStringLiteral("封面归属对账：文件已不在，摘除条目 ") + hashed("vanished|b"),
                  QStringLiteral("封面归属对账：搬家 1 张"),
                  QStringLiteral("封面归属对账：搬家 1 张"),
              }));
    EXPECT_TRUE(QFile::exists(played() + "/" + hashed("leaving|a")));
    EXPECT_TRUE(QFile::exists(pool() + "/" + hashed("daily|c")));
    EXPECT_EQ(readIndex(pool()).keys(), QStringList{"daily|c"});
    EXPECT_EQ(readIndex(played()).keys(), QStringList{"leaving|a"});

    // Nothing to move or drop: no save, no log line.
    setModified(pool() + "/index.json", 1000);
    home.clearSystemLog();
    service.reconcileCoverPools();
    service.waitUntilIdle();
    EXPECT_EQ(home.systemLog(), QStringList{});
    // The modification time was set to 1000 beforehand, so even a save with identical content
    // would show.
    EXPECT_EQ(modified(pool() + "/index.json"), 1000);
}

TEST_F(CoverTest, AFailedReconciliationMoveKeepsTheEntryForTheNextTry) {
    auto& service = start();
    // The album is stored before the library lists it, so it starts in played and the next
    // reconciliation has to move it to pool.
    service.storeCoverData(png(Qt::red), "stuck|a", meta("stuck", "a"));
    service.waitUntilIdle();
    // A folder in the way makes the move fail while the source stays.
    QDir().mkpath(pool() + "/" + hashed("stuck|a") + "/inside");
    library->setKeys({"stuck|a"});
    home.clearSystemLog();
    service.reconcileCoverPools();
    service.waitUntilIdle();
    ASSERT_EQ(home.systemLog().size(), 1);
    EXPECT_TRUE(home.systemLog()[0].startsWith(QStringLiteral("封面归属对账搬家失败：") +
                                               hashed("stuck|a") + " "));
    // The entry stays with the folder that still holds the file. Dropping it would leave the
    // picture without an entry and the next try with nothing to move.
    EXPECT_EQ(readIndex(played()).keys(), QStringList{"stuck|a"});

    QDir(pool() + "/" + hashed("stuck|a")).removeRecursively();
    // Once the obstacle is gone, repeating the same call is enough; the failed try leaves nothing
    // to reset.
    service.reconcileCoverPools();
    service.waitUntilIdle();
    EXPECT_EQ(readIndex(pool()).keys(), QStringList{"stuck|a"});
    EXPECT_TRUE(service.coverExists("stuck|a"));
}
