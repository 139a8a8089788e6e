/*
 * Checks how an album's artist is settled when its tracks name different artists, and how that
 * knowledge survives on disk. For each player and album the memory keeps the leading names its
 * tracks have shared so far; once nothing is shared, the album counts as a compilation for good.
 * The tests feed tracks one by one, then look at the answer, the two in-memory tables and the
 * file. Saves run in the background, so the file is flushed before it is read or its absence is
 * checked.
 */
#include "app/CompilationMemory.h"

#include "base/JsonFile.h"
#include "core/AppPaths.h"
#include "support/TempHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <ostream>

namespace {

const QString music = QStringLiteral("com.apple.Music");
const QString qq = QStringLiteral("com.tencent.QQMusicMac");
// Joins the normal forms of the shared names in the first part of a state; the second part is the
// text to show.
const QChar sep(CompilationMemory::tokenSeparator);

// Player and album have defaults, so calls that differ only in the artist fall under the same key.
TrackInfo track(const QString& artist, const QString& album = QStringLiteral("范特西"),
                const QString& bundleId = music, const QString& albumArtist = QString()) {
    TrackInfo t;
    t.title = QStringLiteral("Title");
    t.artist = artist;
    t.album = album;
    t.bundleId = bundleId;
    t.albumArtist = albumArtist;
    t.playing = true;
    return t;
}

class CompilationMemoryTest : public TempHomeTest {
protected:
    // Some tests write the memory file themselves before any memory exists, so its folder must be
    // there.
    void SetUp() override { AppPaths::ensureDirs(); }
    // A save still on its way would land in, or fail under, the next test's home.
    void TearDown() override { EXPECT_TRUE(CompilationMemory::flushCompilationMemory(60)); }

    static QString path() { return CompilationMemory::filePath(); }
    // The file once every save so far is on it.
    static QByteArray file() {
        EXPECT_TRUE(CompilationMemory::flushCompilationMemory(60));
        return readFile(path());
    }
    static QJsonObject fileObject() { return QJsonDocument::fromJson(file()).object(); }
    int logged(const QString& line) const { return int(home.systemLog().count(line)); }

    // A key is the player's bundle id, a bar and the album in normal form; "Other Album" becomes
    // "otheralbum".
    static const inline QString key = music + QStringLiteral("|范特西");
};

struct Step {
    const char* artist;
    const char* result;
    // The state afterwards; empty when the album is a compilation.
    QStringList state;
    // Whether the step changed the memory and so had to save it.
    bool written;
};

// The first track stores both of its names. The second shares only the first name, so the state
// narrows to it. The third adds a guest after that name and changes nothing. The fourth shares no
// leading name and makes the album a compilation, which the fifth cannot undo although its artist
// is the one stored before.
TEST_F(CompilationMemoryTest, NarrowsTheSharedLeadingNamesAndTurnsToVariousArtists) {
    const std::vector<Step> steps{
        {"周杰伦 & 费玉清",
         "周杰伦 & 费玉清",
         {QStringLiteral("周杰伦") + sep + QStringLiteral("费玉清"),
          QStringLiteral("周杰伦 & 费玉清")},
         true},
        {"周杰伦", "周杰伦", {QStringLiteral("周杰伦"), QStringLiteral("周杰伦")}, true},
        {"周杰伦 feat. 张三",
         "周杰伦",
         {QStringLiteral("周杰伦"), QStringLiteral("周杰伦")},
         false},
        {"张三", "Various Artists", {}, true},
        {"周杰伦", "Various Artists", {}, false},
    };
    CompilationMemory memory;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.artist);
        // The file is removed before each step, so its presence afterwards shows that this very
        // step saved.
        QFile::remove(path());
        EXPECT_EQ(memory.resolvedArtist(track(QString::fromUtf8(step.artist))),
                  QString::fromUtf8(step.result));
        EXPECT_TRUE(CompilationMemory::flushCompilationMemory(60));
        EXPECT_EQ(QFile::exists(path()), step.written);
        if (!step.state.isEmpty()) {
            EXPECT_EQ(memory.albumPrefixStates.value(key), step.state);
        }
    }
    EXPECT_EQ(memory.compilationKeys, QSet<QString>{key});
    EXPECT_EQ(logged(QStringLiteral(
                  "合辑识别：《范特西》新到艺术家与已有结果开头名字完全不同，按群星处理")),
              1);

    // What the last write left, read by the next launch.
    memory.resolvedArtist(track(QStringLiteral("Other"), QStringLiteral("Other Album")));
    // A save writes the whole memory, so the compilation found earlier is back although its file
    // was removed. Its last state is kept beside it.
    const QByteArray expected =
        QStringLiteral("{\"compilations\":[\"com.apple.Music|范特西\"],\"states\":{"
                       "\"com.apple.Music|otheralbum\":[\"other\",\"Other\"],"
                       "\"com.apple.Music|范特西\":[\"周杰伦\",\"周杰伦\"]},\"version\":6}")
            .toUtf8();
    EXPECT_EQ(file(), expected);
    // A new memory knows only what the file holds, so this answer proves that the verdict was
    // loaded.
    CompilationMemory next;
    EXPECT_EQ(next.resolvedArtist(track(QStringLiteral("周杰伦"))),
              QStringLiteral("Various Artists"));
}

TEST_F(CompilationMemoryTest, AShorterTrackNarrowsToItsOwnTextAndALongerOneKeepsThePrefix) {
    CompilationMemory memory;
    EXPECT_EQ(memory.resolvedArtist(track(QStringLiteral("Alpha Beta"))),
              QStringLiteral("Alpha Beta"));
    // Only "alpha" is shared with "Alpha Beta". The text to show is cut from this track, without
    // the blanks around the name.
    EXPECT_EQ(memory.resolvedArtist(track(QStringLiteral(" Alpha ,Gamma"))),
              QStringLiteral("Alpha"));
    EXPECT_EQ(memory.albumPrefixStates.value(key),
              (QStringList{QStringLiteral("alpha"), QStringLiteral("Alpha")}));
    const QByteArray before = file();
    QFile::remove(path());
    // This track begins with the stored name and goes on, so the stored prefix stands and there is
    // nothing to save.
    EXPECT_EQ(memory.resolvedArtist(track(QStringLiteral("Alpha & Beta"))),
              QStringLiteral("Alpha"));
    EXPECT_TRUE(CompilationMemory::flushCompilationMemory(60));
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_FALSE(before.isEmpty());
}

struct Passed {
    const char* name;
    QString artist;
    QString albumArtist;
    QString result;
};

// GoogleTest finds this overload by its name and prints the case's name in place of its raw bytes.
void PrintTo(const Passed& c, std::ostream* os) {
    *os << c.name;
}

class PassedThrough : public CompilationMemoryTest, public ::testing::WithParamInterface<Passed> {};

// Such artists must leave no trace: no state, no compilation and no file.
TEST_P(PassedThrough, IsReturnedTrimmedAndLeavesTheMemoryAlone) {
    const Passed c = GetParam();
    CompilationMemory memory;
    EXPECT_EQ(
        memory.resolvedArtist(track(c.artist, QStringLiteral("范特西"), music, c.albumArtist)),
        c.result);
    EXPECT_TRUE(memory.albumPrefixStates.isEmpty());
    EXPECT_TRUE(memory.compilationKeys.isEmpty());
    EXPECT_TRUE(CompilationMemory::flushCompilationMemory(60));
    EXPECT_FALSE(QFile::exists(path()));
}

// A filled album artist wins over the track's artist, while a blank one is passed over, as in the
// last case. Artists that already stand for a compilation are returned as they are. Punctuation
// and Cyrillic give no tokens, so there is nothing to compare. The case names become part of the
// test names and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Compilation, PassedThrough,
    ::testing::Values(Passed{"albumArtist", QStringLiteral("A & B"),
                             QStringLiteral("  Coldplay \n"), QStringLiteral("Coldplay")},
                      Passed{"variousArtists", QStringLiteral(" Various Artists "), QString(),
                             QStringLiteral("Various Artists")},
                      Passed{"qunxing", QStringLiteral("群星"), QString(), QStringLiteral("群星")},
                      Passed{"empty", QStringLiteral("  "), QString(), QString()},
                      Passed{"punctuationOnly", QStringLiteral(" & / "), QString(),
                             QStringLiteral("& /")},
                      Passed{"cyrillicOnly", QStringLiteral(" Кино "), QStringLiteral(" "),
                             QStringLiteral("Кино")}),
    [](const auto& info) { return std::string(info.param.name); });

// The player is part of the key. "C" shares nothing with "A" and turns the first player's album
// into a compilation, while the second player's album stays with "B".
TEST_F(CompilationMemoryTest, TheSameAlbumInTwoPlayersIsResolvedApart) {
    CompilationMemory memory;
    EXPECT_EQ(memory.resolvedArtist(track(QStringLiteral("A"))), QStringLiteral("A"));
    EXPECT_EQ(memory.resolvedArtist(track(QStringLiteral("B"), QStringLiteral("范特西"), qq)),
              QStringLiteral("B"));
    EXPECT_EQ(memory.resolvedArtist(track(QStringLiteral("C"))), QStringLiteral("Various Artists"));
    EXPECT_EQ(memory.resolvedArtist(track(QStringLiteral("B"), QStringLiteral("范特西"), qq)),
              QStringLiteral("B"));
}

TEST_F(CompilationMemoryTest, AStateOfAnotherShapeIsReplacedAsAtFirstSight) {
    // A state needs two parts and this one has a single one. Had it been used, "Y" would have
    // shared nothing with "x" and made the album a compilation.
    writeFile(path(), R"({"version":6,"states":{"com.apple.Music|范特西":["x"]}})");
    CompilationMemory memory;
    EXPECT_EQ(memory.resolvedArtist(track(QStringLiteral("Y"))), QStringLiteral("Y"));
    EXPECT_EQ(memory.albumPrefixStates.value(key),
              (QStringList{QStringLiteral("y"), QStringLiteral("Y")}));
}

struct TokenCase {
    const char* name;
    QString text;
    // Normal form and end position of each token.
    QList<std::pair<QString, qsizetype>> tokens;
};

void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

class Tokens : public ::testing::TestWithParam<TokenCase> {};

// The end counts UTF-16 units of the text as given, not of the normal form, so the two can differ
// in length.
TEST_P(Tokens, SplitAtSeparatorsAndWhereTheScriptChanges) {
    const TokenCase c = GetParam();
    QList<std::pair<QString, qsizetype>> found;
    for (const auto& token : CompilationMemory::tokens(c.text))
        found.append({token.normal, token.end});
    EXPECT_EQ(found, c.tokens);
}

// In "AC/DC & Ｂ２" the tokens end at 2, 5 and 10, and the full-width letter is lowered but stays
// full-width. Each extension B ideograph takes two units, so two of them end at 4. The decomposed
// accent is composed to five characters, yet its token ends at 6. Scripts outside the handled ones
// give no token.
INSTANTIATE_TEST_SUITE_P(
    Compilation, Tokens,
    ::testing::Values(
        TokenCase{"scriptChange",
                  QStringLiteral("周杰伦Jay"),
                  {{QStringLiteral("周杰伦"), 3}, {QStringLiteral("jay"), 6}}},
        TokenCase{"katakanaMiddleDot",
                  QStringLiteral("ジョン・レノン"),
                  {{QStringLiteral("ジョン"), 3}, {QStringLiteral("レノン"), 7}}},
        TokenCase{
            "slashAndAmpersand",
            QStringLiteral("AC/DC & Ｂ２"),
            {{QStringLiteral("ac"), 2}, {QStringLiteral("dc"), 5}, {QStringLiteral("ｂ２"), 10}}},
        TokenCase{"extensionBIdeograph",
                  QStringLiteral("\U00020000\U00020001 x"),
                  {{QStringLiteral("\U00020000\U00020001"), 4}, {QStringLiteral("x"), 6}}},
        TokenCase{
            "decomposedAccent", QStringLiteral("Bjo\u0308rk"), {{QStringLiteral("bj\u00f6rk"), 6}}},
        TokenCase{"hangul",
                  QStringLiteral("아이유 IU"),
                  {{QStringLiteral("아이유"), 3}, {QStringLiteral("iu"), 6}}},
        TokenCase{"otherScripts", QStringLiteral("Борис Гребенщиков ΑΒΓ"), {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct OldFile {
    const char* name;
    QByteArray content;
    QSet<QString> compilations;
    // How often the line about a removed duet must appear in the log.
    int repairs;
};

void PrintTo(const OldFile& c, std::ostream* os) {
    *os << c.name;
}

class OlderFile : public CompilationMemoryTest, public ::testing::WithParamInterface<OldFile> {};

// Loading alone has to bring the file up to date; no track is resolved here.
TEST_P(OlderFile, KeepsItsCompilationsDropsItsStatesAndIsRewrittenAsTheCurrentVersion) {
    const OldFile c = GetParam();
    writeFile(path(), c.content);
    CompilationMemory memory;
    memory.loadCompilationMemoryIfNeeded();

    EXPECT_EQ(memory.compilationKeys, c.compilations);
    EXPECT_TRUE(memory.albumPrefixStates.isEmpty());
    EXPECT_EQ(logged(QStringLiteral("合辑识别存量修复：清掉一条对唱误判记录")), c.repairs);
    const QJsonObject written = fileObject();
    EXPECT_EQ(written.value("version"), 6);
    EXPECT_EQ(written.value("states"), QJsonObject());
    // The set has no fixed order, but the file lists its compilations sorted.
    QStringList sorted(c.compilations.begin(), c.compilations.end());
    sorted.sort();
    EXPECT_EQ(written.value("compilations"), QJsonArray::fromStringList(sorted));
    EXPECT_FALSE(written.contains("sightings"));
}

// In "m|duet" both sightings begin with the same name, so it was no compilation and is removed.
// "A" and "B" share nothing, so "m|mixed" stays, and "m|plain" stays for want of sightings to
// judge it by. A file without a version is repaired in the same way. Version 3 has no sightings,
// so only its states are dropped.
INSTANTIATE_TEST_SUITE_P(
    Compilation, OlderFile,
    ::testing::Values(
        OldFile{"version1",
                R"({"version":1,"compilations":["m|duet","m|mixed","m|plain"],
                    "sightings":{"m|duet":["A","A & B"],"m|mixed":["A","B"]}})",
                {QStringLiteral("m|mixed"), QStringLiteral("m|plain")},
                1},
        OldFile{
            "noVersion",
            R"({"compilations":["m|duet"],"sightings":{"m|duet":["周杰伦 & 费玉清","周杰伦"]}})",
            {},
            1},
        OldFile{"version3",
                R"({"version":3,"compilations":["m|x"],"states":{"m|x":["a","A"]}})",
                {QStringLiteral("m|x")},
                0}),
    [](const auto& info) { return std::string(info.param.name); });

// The state is a bare string where a list belongs. That costs the states but not the compilations,
// and since the version is current the file must stay the same byte for byte.
TEST_F(CompilationMemoryTest, ACurrentFileWithMisshapedStatesKeepsItsCompilationsAndIsNotWritten) {
    const QByteArray content = R"({"version":6,"compilations":["m|x"],"states":{"m|y":"A"}})";
    writeFile(path(), content);
    CompilationMemory memory;
    memory.loadCompilationMemoryIfNeeded();
    EXPECT_EQ(memory.compilationKeys, QSet<QString>{QStringLiteral("m|x")});
    EXPECT_TRUE(memory.albumPrefixStates.isEmpty());
    EXPECT_EQ(file(), content);
}

TEST_F(CompilationMemoryTest, AnUndecodableFileIsSetAsideAndTheMemoryStartsEmpty) {
    // The closing brace is missing, as in a file cut short.
    writeFile(path(), "{\"version\":6,\"compilations\":[\"m|x\"");
    CompilationMemory memory;
    EXPECT_EQ(memory.resolvedArtist(track(QStringLiteral("A"))), QStringLiteral("A"));
    EXPECT_EQ(readFile(JsonFile(path()).badPath()), "{\"version\":6,\"compilations\":[\"m|x\"");
    EXPECT_TRUE(memory.compilationKeys.isEmpty());
    // The new file holds just the state of "A"; the damaged content lives on only under the other
    // name.
    EXPECT_EQ(fileObject().value("states").toObject().size(), 1);
}

// A writer killed at any moment of a save leaves a whole file: the last save or the one before.
TEST_F(CompilationMemoryTest, AKillDuringASaveNeverLeavesATornFile) {
    // Counts the rounds that left a temporary file behind, which shows that the kill really struck
    // during a write.
    int killedMidWrite = 0;
    const QString folder = AppPaths::supportDir();
    auto temporaries = [&] {
        // The names start with a dot, so they are listed only with the Hidden filter.
        return QDir(folder).entryList({QStringLiteral(".compilation-memory.json.*.tmp")},
                                      QDir::Files | QDir::Hidden);
    };
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        QProcess writer;
        // The writer is a process of its own because a kill must end it without any clean-up.
        writer.start(QStringLiteral(MURVALE_COMPILATION_WRITER), {});
        ASSERT_TRUE(writer.waitForStarted());
        QElapsedTimer guard;
        guard.start();
        // Half the rounds end between two saves, half while a temporary file is being written.
        for (bool due = false; !due;) {
            ASSERT_LT(guard.elapsed(), 20000) << "the writer never got going";
            // Even rounds wait for the writer's output; odd rounds poll the folder until a
            // temporary file appears.
            due = round % 2 == 0 ? writer.waitForReadyRead(50) : !temporaries().isEmpty();
            if (!due) QThread::yieldCurrentThread();
        }
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished());
        if (!temporaries().isEmpty()) ++killedMidWrite;

        // The first save may not have been completed when the kill came, so a missing file is
        // allowed but an unreadable one is not.
        if (QFile::exists(path())) {
            const auto loaded = JsonFile(path()).read();
            ASSERT_TRUE(loaded) << loaded.error().message.toStdString();
            EXPECT_EQ(loaded.value().value("version"), 6);
        }
        // The next start must load what is there without setting it aside, and clear away the
        // temporary files the killed writer left.
        CompilationMemory memory;
        memory.loadCompilationMemoryIfNeeded();
        EXPECT_FALSE(QFile::exists(JsonFile(path()).badPath()));
        EXPECT_TRUE(temporaries().isEmpty());
        for (const QStringList& state : std::as_const(memory.albumPrefixStates))
            EXPECT_EQ(state.size(), 2);
    }
    // Twelve of the 24 rounds aim at a write, but a save can finish between the sighting and the
    // kill, so only half of them must hit. With fewer hits the test would say little about torn
    // files.
    EXPECT_GE(killedMidWrite, 6);
}

} // namespace
