/*
 * Runs the one-time move of a data folder and a settings domain from their old names to the
 * current ones, on real files in a temporary home. Each test lays out an old state, calls
 * AppPaths::ensureDirs(), then checks files, stored flags or the system log. A second launch goes
 * through relaunch(), after which the flag checks read a freshly loaded settings object instead of
 * the standard one.
 */
#include "base/UserDefaults.h"
#include "core/AppPaths.h"
#include "core/LegacyMigration.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

class MigrationTest : public TempHomeTest {
protected:
    QString oldDir() const { return home.dataHome() + "/Corvelander"; }
    QString newDir() const { return home.dataHome() + "/Murvale"; }
    // The settings as the running process (or the relaunched one) sees them.
    UserDefaults& defaults() const { return next_ ? *next_ : UserDefaults::standard(); }
    bool folderFlag() const { return defaults().boolValue("supportDirMigratedV1"); }
    bool defaultsFlag() const { return defaults().boolValue("identifiersMigratedV1"); }
    // As at the next launch: a new process with the same files.
    void relaunch() {
        // The new object stands for a process that knows just what is on disk, so pending writes
        // must go out before it is built.
        UserDefaults::flushAll(10);
        next_ = std::make_shared<UserDefaults>(UserDefaults::standardDomain());
        // Lines of the first launch go away here, so later log checks see the second run alone.
        home.clearSystemLog();
        // Runs on next_, the same object the flag checks read from now on.
        LegacyMigration(home.dataHome(), *next_).run();
    }

private:
    // Null until the first relaunch(); defaults() uses the standard store until then.
    std::shared_ptr<UserDefaults> next_;
};

} // namespace

TEST_F(MigrationTest, NoOldFolderSetsTheFlagSilently) {
    AppPaths::ensureDirs();
    EXPECT_TRUE(folderFlag());
    EXPECT_TRUE(defaultsFlag());
    EXPECT_TRUE(home.systemLog().isEmpty());
    // The whole folder tree must exist even when there was nothing to migrate.
    for (const QString& dir :
         {AppPaths::supportDir(), AppPaths::coversDir(), AppPaths::coversPoolDir(),
          AppPaths::coversPlayedDir(), AppPaths::promptsDir()})
        EXPECT_TRUE(QDir(dir).exists()) << dir.toStdString();
}

// With nothing that could clash or fail, the old folder itself goes and the log reports a complete
// move.
TEST_F(MigrationTest, EmptyOldFolderIsRemoved) {
    QDir().mkpath(oldDir());
    AppPaths::ensureDirs();
    EXPECT_FALSE(QDir(oldDir()).exists());
    EXPECT_TRUE(folderFlag());
    EXPECT_EQ(home.systemLog(), QStringList{"数据目录已迁移：Corvelander → Murvale"});
}

TEST_F(MigrationTest, ClashingItemsStayBehindAndTheCurrentFolderWins) {
    writeFile(oldDir() + "/records.json", "old records");
    writeFile(oldDir() + "/.hidden", "hidden");
    writeFile(oldDir() + "/covers/pool/old.jpg", "old cover");
    writeFile(newDir() + "/covers/played/new.jpg", "new cover");
    AppPaths::ensureDirs();
    EXPECT_EQ(readFile(newDir() + "/records.json"), "old records");
    EXPECT_EQ(readFile(newDir() + "/.hidden"), "hidden");
    // Clashes are judged by top-level name: both sides have "covers", so the old one stays whole,
    // although old.jpg has no counterpart in the new pool. It is the 1 item the log counts;
    // records.json and .hidden moved.
    EXPECT_FALSE(QFile::exists(newDir() + "/covers/pool/old.jpg"));
    EXPECT_EQ(readFile(oldDir() + "/covers/pool/old.jpg"), "old cover");
    // A clash counts as finished, unlike a failed move, so the next launch does not try again and
    // logs nothing.
    EXPECT_TRUE(folderFlag());
    EXPECT_EQ(home.systemLog(),
              QStringList{"数据目录迁移完成：旧目录还剩 1 项与新目录同名，已跳过（以新目录为准）"});
    relaunch();
    EXPECT_TRUE(home.systemLog().isEmpty());
}

TEST_F(MigrationTest, FailedMoveIsRetriedAtTheNextLaunch) {
    writeFile(oldDir() + "/records.json", "records");
    writeFile(oldDir() + "/taste.json", "taste");
    // A move onto another file system fails: let "Murvale" lead to a folder in /dev/shm.
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/murvale-test-XXXXXX"));
    struct stat here {
    }, there{};
    // On one device the move would simply succeed, so the test is skipped unless both paths can be
    // examined and their device numbers differ.
    if (!elsewhere.isValid() || ::stat(QFile::encodeName(home.path()), &here) != 0 ||
        ::stat(QFile::encodeName(elsewhere.path()), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system to move across";
    ASSERT_TRUE(QFile::link(elsewhere.path(), newDir()));

    AppPaths::ensureDirs();
    EXPECT_FALSE(folderFlag());
    const QStringList log = home.systemLog();
    // One line for each of the two files that failed, then the summary. The order of the files is
    // left open, so the first line is checked without its file name.
    ASSERT_EQ(log.size(), 3);
    EXPECT_TRUE(log[0].startsWith("数据目录迁移：")) << log[0].toStdString();
    EXPECT_TRUE(log[0].contains(" 搬移失败（"));
    EXPECT_TRUE(log[0].endsWith("），留待下次启动重试"));
    EXPECT_EQ(log[2], "数据目录迁移未完成：旧目录还剩 2 项，已保留待下次启动重试");

    // Next launch, with the data folder back on the same file system.
    QFile::remove(newDir());
    // Removing the path above deleted just the link, not the folder it led to, so a real folder
    // can take its place.
    QDir().mkpath(newDir());
    // Gives the retry a clash as well: records.json moves, taste.json stays behind as the 1
    // skipped item, and the flag is still set.
    writeFile(newDir() + "/taste.json", "kept");
    relaunch();
    EXPECT_TRUE(folderFlag());
    EXPECT_EQ(readFile(newDir() + "/records.json"), "records");
    EXPECT_EQ(readFile(newDir() + "/taste.json"), "kept");
    EXPECT_EQ(home.systemLog(),
              QStringList{"数据目录迁移完成：旧目录还剩 1 项与新目录同名，已跳过（以新目录为准）"});
}

TEST_F(MigrationTest, OldDefaultsCopyOnlyTheirOwnKeys) {
    auto old = UserDefaults::suite("com.tovik.corvelander");
    old->setBool("recommendEnabled", false);
    old->setInteger("rotateMinutes", 9);
    old->setString("screenHost", "disc.local");
    // A registered default is a fallback, not a stored value, so it must be neither copied nor
    // counted: the log says 3 items, not 4.
    old->registerDefaults(QJsonObject{{"registeredOnly", true}});
    // Settings follow the opposite rule to folders: the old value 9 replaces the current 3.
    UserDefaults::standard().setInteger("rotateMinutes", 3);

    AppPaths::ensureDirs();
    auto& current = UserDefaults::standard();
    EXPECT_FALSE(current.boolValue("recommendEnabled"));
    EXPECT_EQ(current.integer("rotateMinutes"), 9);
    EXPECT_EQ(current.string("screenHost"), "disc.local");
    EXPECT_FALSE(current.hasStoredValue("registeredOnly"));
    EXPECT_FALSE(old->exists());
    EXPECT_TRUE(defaultsFlag());
    EXPECT_EQ(home.systemLog(), QStringList{"旧设置域已迁移：3 项"});
}

TEST_F(MigrationTest, EmptyOldDefaultsLogNothingButSetTheFlag) {
    // The old domain exists but holds no keys, which differs from having no old file at all.
    writeFile(UserDefaults::storeDirectory() + "/com.tovik.corvelander.json", "{}");
    AppPaths::ensureDirs();
    EXPECT_TRUE(defaultsFlag());
    EXPECT_TRUE(home.systemLog().isEmpty());
}

TEST_F(MigrationTest, UnreadableOldFolderIsKeptForTheNextLaunch) {
    // A plain file at the folder's path makes listing fail with ENOTDIR. It has to survive, and
    // the flag stays unset so that a later launch can try again.
    writeFile(oldDir(), "not a folder");
    AppPaths::ensureDirs();
    EXPECT_FALSE(folderFlag());
    EXPECT_EQ(readFile(oldDir()), "not a folder");
    EXPECT_EQ(home.systemLog(), QStringList{"数据目录迁移未完成：旧目录内容读不出来（" +
                                            qt_error_string(ENOTDIR) + "），已保留待下次启动重试"});
}
