/*
 * Checks how the recommendation library is read from and written to its JSON file, along with the
 * small rules for titles, status counts and update calls. A test usually puts library.json in
 * place first, because make() builds the service over whatever the file holds at that moment, then
 * compares the service's in-memory state with the bytes on disk. Saves and notifications finish
 * after the call that asked for them, so the tests settle the virtual clock or read through
 * libraryBytes() and diskLibrary() before judging the result.
 */
#include "LibraryFixture.h"

#include "base/JsonFile.h"
#include "support/BlockedStore.h"

#include <QFile>

#include <thread>

namespace {

// Left without its closing brace so that libraryWith() can append more keys to the same object.
const char* const validEntry =
    R"({"key":"a|b","artist":"A","album":"B","year":"1999","amURL":"","coverKey":"a|b",)"
    R"("status":"active","coldUntil":0,"drawnCount":2)";

// Both tails go straight after a complete value, so a non-empty one has to start with its own
// comma, as in ,"mood":"x".
QByteArray libraryWith(const QByteArray& entryTail, const QByteArray& topTail = {}) {
    return QByteArray(R"({"entries":[)") + validEntry + entryTail +
           R"(}],"queue":["a|b"],"lastSwapDate":"d","lastProfileStamp":"p","imported":true)" +
           topTail + "}";
}

} // namespace

using LibraryModelTest = LibraryTest;

TEST_F(LibraryModelTest, FirstLaunchIsEmptyAndWritesNothing) {
    make();
    EXPECT_EQ(svc().counts(), RecommendService::Counts{});
    EXPECT_FALSE(svc().generating());
    EXPECT_EQ(svc().current(), std::nullopt);
    // Lets queued work run first; otherwise a write still on its way would escape the check below.
    settle();
    EXPECT_FALSE(QFile::exists(libraryPath()));
}

TEST_F(LibraryModelTest, DecodesStrictlyAndSetsAsideWhatItCannotUse) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool loads;
    };
    const QList<Case> cases = {
        {"plain", libraryWith(""), true},
        {"optional keys present",
         libraryWith(R"(,"protectedUntil":5.5,"artistSearch":"S","albumAlt":"")",
                     R"(,"releasedCold":["a|b"],"coldCounts":{"a|b":2})"),
         true},
        {"unknown keys", libraryWith(R"(,"mood":"x")", R"(,"extra":[1])"), true},
        {"entry without coldUntil", QByteArray(libraryWith("")).replace(R"("coldUntil":0,)", ""),
         false},
        {"fractional drawnCount",
         QByteArray(libraryWith("")).replace(R"("drawnCount":2)", R"("drawnCount":2.5)"), false},
        {"artistSearch of the wrong type", libraryWith(R"(,"artistSearch":7)"), false},
        {"coldCounts not integers", libraryWith("", R"(,"coldCounts":{"a|b":"2"})"), false},
        {"imported missing", QByteArray(libraryWith("")).replace(R"(,"imported":true)", ""), false},
        {"truncated", libraryWith("").left(60), false},
        {"array", "[1,2]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy left by an earlier case would break the check that a loadable file produces none.
        QFile::remove(libraryPath() + ".bad");
        ASSERT_TRUE(writeFile(libraryPath(), c.bytes));
        auto& s = make();
        EXPECT_EQ(s.counts().active, c.loads ? 1 : 0);
        if (c.loads) {
            EXPECT_EQ(s.library().lastSwapDate, "d");
            EXPECT_FALSE(QFile::exists(libraryPath() + ".bad"));
        } else {
            EXPECT_EQ(s.library(), LibraryState{});
            // Kept for a person to look at, before any save can replace it.
            EXPECT_EQ(readFile(libraryPath() + ".bad"), c.bytes);
        }
        // Ends this service before the next case puts different bytes under the same path.
        service.reset();
    }
}

TEST_F(LibraryModelTest, AbsentOptionalsStayAbsentThroughASave) {
    ASSERT_TRUE(writeFile(libraryPath(), libraryWith("")));
    auto& s = make();
    const LibraryState loaded = s.library();
    ASSERT_EQ(loaded.entries.size(), 1);
    EXPECT_EQ(loaded.entries[0].artistSearch, std::nullopt);
    EXPECT_EQ(loaded.entries[0].protectedUntil, std::nullopt);
    s.save();
    const QJsonObject root = QJsonDocument::fromJson(libraryBytes()).object();
    EXPECT_FALSE(root.contains("releasedCold"));
    EXPECT_FALSE(root.contains("coldCounts"));
    const QJsonObject e = root["entries"].toArray()[0].toObject();
    EXPECT_FALSE(e.contains("artistSearch"));
    EXPECT_FALSE(e.contains("albumAlt"));
    EXPECT_FALSE(e.contains("protectedUntil"));
    EXPECT_EQ(e["drawnCount"].toInteger(), 2);
    EXPECT_EQ(diskLibrary(), loaded);

    // Each optional is now set, albumAlt to an empty string: it has to come back as "" and not as
    // absent, or the comparison fails.
    LibraryState full = loaded;
    full.entries[0].protectedUntil = 1.5;
    full.entries[0].artistSearch = "S";
    full.entries[0].albumAlt = "";
    full.releasedCold = QStringList{"x|y"};
    full.coldCounts = QMap<QString, qint64>{{"x|y", 2}};
    EXPECT_EQ(LibraryState::fromJson(full.toJson()), full);
}

TEST_F(LibraryModelTest, SingleAndEPTitles) {
    // Letter case and trailing whitespace don't matter, but a dash must precede the word, so
    // "Songs EP" fails. A hyphen may touch the word ("Demo-ep"), while an en dash needs a space
    // after it: "Spring– Single" matches and "Tape –EP" does not.
    const QList<std::pair<QString, bool>> cases = {
        {"Hello - SINGLE", true}, {"Spring \u2013 ep ", true}, {"Spring\u2013 Single", true},
        {"Demo-ep", true},        {"Tape -Single\n", true},    {"Single Life", false},
        {"Songs EP", false},      {"Tape \u2013EP", false},    {"Depeche", false},
    };
    for (const auto& [title, expected] : cases)
        EXPECT_EQ(RecommendService::isSingleOrEPForm(title), expected) << title.toStdString();
}

TEST_F(LibraryModelTest, CountsOnlyTheThreeStatusesExactly) {
    // "Active" with a capital falls into no count, so five entries add up to only four.
    writeLibrary(imported({entry("A", "1"), entry("B", "2", "Active"), entry("C", "3", "cold"),
                           entry("D", "4", "suspended"), entry("E", "5", "suspended")}));
    EXPECT_EQ(make().counts(), (RecommendService::Counts{1, 1, 2}));
}

TEST_F(LibraryModelTest, EachNotifyCallsOnUpdateOnce) {
    auto& s = make();
    s.notify();
    s.notify();
    EXPECT_EQ(updates, 0) << "only on the main queue";
    settle();
    EXPECT_EQ(updates, 2);
    s.onUpdate = nullptr;
    s.notify();
    settle();
    EXPECT_EQ(updates, 2);
}

TEST_F(LibraryModelTest, SavesNeverInterleaveAndNeverGoBack) {
    QList<LibraryEntry> entries;
    for (int i = 0; i < 200; ++i)
        entries.append(entry("Artist", QString::number(i)));
    writeLibrary(imported(entries));
    struct Watch {
        std::mutex mutex;
        int writing = 0;
        int overlaps = 0;
        qint64 lastDraws = -1;
        int backwards = 0;
    };
    auto watch = std::make_shared<Watch>();
    // Each draw adds one to some drawnCount, so the sum over all entries works as a version
    // number: a write with a smaller sum than the one before carries an older state.
    writer = [watch](const QString& path, const QJsonObject& object) {
        qint64 draws = 0;
        for (const QJsonValue& e : object["entries"].toArray())
            draws += e.toObject()["drawnCount"].toInteger();
        {
            // The lock is dropped before the file is saved. Held across the save, it would make a
            // second writer wait here, and an overlap could not be seen.
            std::lock_guard lock(watch->mutex);
            if (++watch->writing > 1) ++watch->overlaps;
            if (draws < watch->lastDraws) ++watch->backwards;
            watch->lastDraws = draws;
        }
        const Result<void> written = JsonFile(path).save(object);
        std::lock_guard lock(watch->mutex);
        --watch->writing;
        return written;
    };
    auto& s = make();
    // Each draw changes the library and saves it, from two threads at once.
    auto drawMany = [&s] {
        for (int i = 0; i < 80; ++i)
            s.drawNextCore();
    };
    std::thread other(drawMany);
    drawMany();
    other.join();
    settle();
    EXPECT_EQ(watch->overlaps, 0);
    EXPECT_EQ(watch->backwards, 0);
    // Two threads of 80 draws give 160, so the last write must include every draw, however many
    // writes there were.
    EXPECT_EQ(watch->lastDraws, 160);
    const auto disk = diskLibrary();
    ASSERT_TRUE(disk);
    EXPECT_EQ(*disk, s.library());
}

// The library and the list of suspended albums hold what they were handed while their files
// cannot be written, say so once and write it once they can.
TEST_F(LibraryModelTest, FailedWritesAreKeptRetriedAndToldOnce) {
    // Only the suspended album belongs in the text list, and the two active ones are left for
    // drawing.
    writeLibrary(imported(
        {entry("A", "B", LibraryEntry::suspended, "1999"), entry("C", "D"), entry("E", "F")}));
    auto& s = make();
    const BlockedStore stores[] = {
        {"专辑库", libraryPath(), [&](int) { s.drawNextCore(); },
         [&](const QByteArray& bytes) {
             return LibraryState::fromJson(QJsonDocument::fromJson(bytes).object()) == s.library();
         }},
        {"挂起专辑清单", AppPaths::supportDir() + "/suspended_albums.txt",
         [&](int) { s.writeSuspendedList(); },
         [](const QByteArray& bytes) { return bytes == "A《B》（1999）\n"; }},
    };
    for (const BlockedStore& store : stores)
        expectKeptRetriedAndToldOnce(store, *clock, home);
    // Retries must write the draws already made, not draw again: the total stays at two, and
    // writing the suspended list adds none.
    EXPECT_EQ(s.library().entries[1].drawnCount + s.library().entries[2].drawnCount, 2);
}
