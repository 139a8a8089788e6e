/*
 * Checks how the wall finds its covers: which roots are searched, which files count, in what order
 * they come and which double is dropped. Cases build real folders with files of chosen ages, call
 * WallCoverList::load() with a sink that collects log lines, and compare both the paths and the
 * log. The last test asks candidateRoots() for the default places instead.
 */
#include "WallFixture.h"

#include "wall/WallCoverList.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Ages count back from now, so a smaller number means a newer file and an earlier place in the
// list.
struct ListCase {
    const char* what;
    std::vector<std::pair<QString, int>> files; // path under the root, age in seconds
    QStringList expected;                       // paths under the root, in list order
    QStringList log;
};

// The temporary root differs on each run, so paths are compared without it.
QStringList relative(const QStringList& paths, const QString& root) {
    QStringList out;
    for (const QString& path : paths)
        out << QDir(root).relativeFilePath(path);
    return out;
}

} // namespace

TEST(CoverList, OrdersFiltersAndDeduplicatesOneRoot) {
    // arg() fills %1 in a copy, so the template serves several cases; "<root>" is plain text that
    // the real root is replaced by below.
    const QString found = QStringLiteral("loadCoverList found %1 in <root>");
    // A name counts for the album check when it splits into two non-empty pieces at the hyphens,
    // and the second piece is the album. So a--b.jpg gives a and b, and being 5 s old it beats
    // z-b.jpg at 6 s; -x.jpg has one piece and a-b-c.jpg three, so both stay.
    const ListCase cases[] = {
        {"newest first, then by file name on equal dates",
         {{"played/1b-2.jpg", 5}, {"played/0a-1.jpg", 5}, {"played/2c-3.jpg", 1}},
         {"played/2c-3.jpg", "played/0a-1.jpg", "played/1b-2.jpg"},
         {found.arg(3)}},
        {"the root itself, pool and played are all listed",
         {{"r-1.jpg", 3}, {"pool/p-2.jpg", 2}, {"played/q-3.jpg", 1}},
         {"played/q-3.jpg", "pool/p-2.jpg", "r-1.jpg"},
         {found.arg(3)}},
        {"one name in pool and played on one date: pool's copy stays",
         {{"played/a-x.jpg", 4}, {"pool/a-x.jpg", 4}},
         {"pool/a-x.jpg"},
         {"loadCoverList dedup by album: 2 -> 1", found.arg(1)}},
        {"one album by two artists: only the newer stays",
         {{"played/b-x.jpg", 9}, {"played/a-x.jpg", 2}},
         {"played/a-x.jpg"},
         {"loadCoverList dedup by album: 2 -> 1", found.arg(1)}},
        {"names without exactly two pieces are always kept; a--b.jpg takes part",
         {{"played/x.jpg", 1},
          {"played/q-x.jpg", 2},
          {"played/-x.jpg", 3},
          {"played/a-b-c.jpg", 4},
          {"played/a--b.jpg", 5},
          {"played/z-b.jpg", 6}},
         {"played/x.jpg", "played/q-x.jpg", "played/-x.jpg", "played/a-b-c.jpg", "played/a--b.jpg"},
         {"loadCoverList dedup by album: 6 -> 5", found.arg(5)}},
        {"extensions in any case; other files and folders are skipped",
         {{"played/cover.PNG", 1},
          {"played/b.jpeg", 2},
          {"played/index.json", 0},
          {"played/cover.webp", 0},
          {"played/noext", 0},
          {"played/.a-b.jpg.tmp", 0},
          {"pool/index.json", 0}},
         {"played/cover.PNG", "played/b.jpeg"},
         {found.arg(2)}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.what);
        CoverFolder folder;
        // A folder named like a picture is present in every case, so listing by extension alone
        // would fail them all.
        QDir().mkpath(folder.root() + QStringLiteral("/played/sub.jpg"));
        for (const auto& [path, age] : c.files)
            folder.addBytes(path, "data", age);
        QStringList log;
        const QStringList list =
            WallCoverList::load({folder.root()}, [&log](const QString& line) { log << line; });
        EXPECT_EQ(relative(list, folder.root()), c.expected);
        // replaceInStrings() edits the list in place and returns it.
        EXPECT_EQ(log.replaceInStrings(folder.root(), QStringLiteral("<root>")), c.log);
    }
}

TEST(CoverList, FallsBackToTheSecondRootAndLogsAnEmptySearch) {
    CoverFolder first, second;
    // The first root exists but holds no picture, which must count the same as a root that is not
    // there.
    first.addBytes(QStringLiteral("played/index.json"), "{}");
    second.addBytes(QStringLiteral("pool/a-b.jpg"), "data");
    const QString missing = first.root() + QStringLiteral("/nowhere");

    QStringList log;
    const auto sink = [&log](const QString& line) { log << line; };
    EXPECT_EQ(WallCoverList::load({missing, first.root(), second.root()}, sink),
              QStringList{second.root() + QStringLiteral("/pool/a-b.jpg")});
    // The roots passed over leave no line; only the one that gave covers does.
    EXPECT_EQ(log, QStringList{QStringLiteral("loadCoverList found 1 in ") + second.root()});

    log.clear();
    EXPECT_TRUE(WallCoverList::load({missing, first.root()}, sink).isEmpty());
    EXPECT_EQ(log, QStringList{QStringLiteral("loadCoverList found 0 covers in any candidate")});
}

// HOME points to a temporary folder here, yet the first root must still be under the home
// directory from the user database. The second must follow XDG_DATA_HOME.
TEST(CoverList, RootsComeFromTheUserDatabaseThenXdgDataHome) {
    QTemporaryDir fakeHome, data;
    const QByteArray oldHome = qgetenv("HOME"), oldData = qgetenv("XDG_DATA_HOME");
    qputenv("HOME", fakeHome.path().toUtf8());
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    const QStringList roots = WallCoverList::candidateRoots();
    // Put back before the checks, since a failed ASSERT leaves the test at once and would pass the
    // temporary values on to later tests.
    qputenv("HOME", oldHome);
    qputenv("XDG_DATA_HOME", oldData);

    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(roots, (QStringList{QString::fromLocal8Bit(user->pw_dir) +
                                      QStringLiteral("/.local/share/Murvale/covers"),
                                  data.path() + QStringLiteral("/Murvale/covers")}));
}
