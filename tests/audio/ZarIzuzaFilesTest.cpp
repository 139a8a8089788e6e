/*
 * Checks the files the service keeps on disk: the cache of the template catalogue and the
 * correction text a user edits. The correction parser is tested first, by itself: text goes in,
 * and out comes nothing set, bands for left and right, or one error message. The service tests
 * then put a file in place, let the service read it, and look at the status text, the log and the
 * coefficients that reach the audio engine. The cache is also followed the other way, from a
 * served catalogue to the file and into a second service.
 */
#include "ZarIzuzaServiceFixture.h"

#include "audio/EqBand.h"
#include "audio/LocalCorrection.h"
#include "base/JsonFile.h"
#include "core/AppPaths.h"
#include "support/BlockedStore.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

using LocalCorrection::Invalid;
using LocalCorrection::Loaded;
using LocalCorrection::Unset;
using Band = EqBand;

// Line feeds go between the copies and not after the last, so callers add one before more text: 11
// copies hold 10 line feeds.
QString repeated(const char* line, int times) {
    QStringList all;
    for (int i = 0; i < times; ++i)
        all.append(QString::fromUtf8(line));
    return all.join(u'\n');
}

TEST(LocalCorrection, TheHelpTextIsFortyTwoCommentLinesThatLoadNothing) {
    const QString help = LocalCorrection::helpText();
    EXPECT_EQ(help.count(u'\n'), 42);
    EXPECT_EQ(help.toUtf8().size(), 2176);
    EXPECT_TRUE(help.startsWith(QStringLiteral("# Murvale 声底校准参数")));
    EXPECT_TRUE(help.endsWith(QStringLiteral("# ↓↓↓ 粘贴区：把参数行写到这行下面 ↓↓↓\n")));
    EXPECT_EQ(LocalCorrection::parse(help), LocalCorrection::Load(Unset{}));
    EXPECT_TRUE(LocalCorrection::strandedBands(help).isEmpty()) << "the examples are meant so";
    // Lines appended as `echo "..." >> correction.txt` does are bands of their own.
    EXPECT_EQ(LocalCorrection::parse(help + "L 115 -5.5 3 peak\nR 115 -5.5 3 peak\n"),
              LocalCorrection::Load(Loaded{{{115, -5.5, 3, "peak"}}, {{115, -5.5, 3, "peak"}}}));
}

// A band glued to the end of a comment (appended to a file without a final line feed) is part
// of the comment; it is found with its line, and bands in a comment of their own are not.
TEST(LocalCorrection, FindsBandsGluedToACommentLine) {
    using LocalCorrection::StrandedBand;
    struct Case {
        QString text;
        // The line number, counted from 1, and the band as written: tabs and capitals stay, while
        // parse() lowers the type.
        QList<StrandedBand> expected;
    };
    // A find needs a valid band at the end of a comment. "# L 115 -5.5 3 peak" is a comment of its
    // own and is not reported, while "#R" with no space is. The band after "# end" has 99999,
    // above the 20000 that parse() accepts, and is not reported either.
    const Case cases[] = {
        {QStringLiteral("# 粘贴区 ↓↓↓L 1000 -6 1 peak"), {{1, "L 1000 -6 1 peak"}}},
        {QStringLiteral("L 50 1 1 peak\n# note\n#R\t80 3 0.7 LowShelf"),
         {{3, "R\t80 3 0.7 LowShelf"}}},
        {QStringLiteral("# L 115 -5.5 3 peak\n#   声道：L 左声道 / R 右声道"), {}},
        {QStringLiteral("# endL 99999 -6 1 peak"), {}},
        {QStringLiteral("L 1000 -6 1 peak"), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalCorrection::strandedBands(c.text), c.expected) << c.text.toStdString();
}

// A line is L or R, three numbers and a type, separated by spaces or tabs and read without regard
// to case. The limits belong to the ranges: 20 to 20000, -24 to 24 and 0.1 to 20, so 19.99 and
// 24.01 fail. A sign, an exponent or a missing leading zero is fine (-2e0 is -2, .7 is 0.7); hex,
// nan, inf, a unit or a decimal comma is not.
TEST(LocalCorrection, ReadsTheLineGrammar) {
    const Band example{115, -5.5, 3, "peak"};
    const struct {
        QString text;
        LocalCorrection::Load expected;
    } cases[] = {
        {"", Unset{}},
        {"# only\n\n   \t\n#L 100 1 1 peak", Unset{}},
        {"L 115 -5.5 3 peak", Loaded{{example}, {}}},
        {"L\t115\t-5.5\t3\tpeak", Loaded{{example}, {}}},
        {"  l   115  \t -5.5 3    PEAK  ", Loaded{{example}, {}}},
        // Unicode space separators are trimmed at the ends.
        {QStringLiteral("\u3000\u00a0R 115 -5.5 3 Peak\u2003"), Loaded{{}, {example}}},
        {"L 115 +3 3 lowshelf\nR 8000 -2e0 .7 HighShelf",
         Loaded{{{115, 3, 3, "lowshelf"}}, {{8000, -2, 0.7, "highshelf"}}}},
        {"L 20 -24 0.1 peak\nL 20000 24 20 peak",
         Loaded{{{20, -24, 0.1, "peak"}, {20000, 24, 20, "peak"}}, {}}},
        // The line number counts comments and blank lines.
        {"# head\n\nL 115 -5.5 3", Invalid{"第 3 行格式不对"}},
        {"L 115 -5.5 3 peak 1", Invalid{"第 1 行格式不对"}},
        {"L 115 -5,5 3 peak", Invalid{"第 1 行格式不对"}},
        {"C 115 -5.5 3 peak", Invalid{"第 1 行格式不对"}},
        {"LR 115 -5.5 3 peak", Invalid{"第 1 行格式不对"}},
        {"L 115 -5.5 3 bell", Invalid{"第 1 行格式不对"}},
        {"L 115Hz -5.5 3 peak", Invalid{"第 1 行格式不对"}},
        {"L 0x73 -5.5 3 peak", Invalid{"第 1 行格式不对"}},
        {"L nan -5.5 3 peak", Invalid{"第 1 行格式不对"}},
        {"L 115 inf 3 peak", Invalid{"第 1 行格式不对"}},
        {"L 19.99 0 1 peak", Invalid{"第 1 行格式不对"}},
        {"L 20000.01 0 1 peak", Invalid{"第 1 行格式不对"}},
        {"L 100 -24.01 1 peak", Invalid{"第 1 行格式不对"}},
        {"L 100 24.01 1 peak", Invalid{"第 1 行格式不对"}},
        {"L 100 0 0.09 peak", Invalid{"第 1 行格式不对"}},
        {"L 100 0 20.01 peak", Invalid{"第 1 行格式不对"}},
        {QStringLiteral("L\u00a0115 -5.5 3 peak"), Invalid{"第 1 行格式不对"}},
        // A carriage return is not trimmed: it stays in the type, and a line of it alone is bad.
        {"# saved on Windows\r\nL 115 -5.5 3 peak\r\n", Invalid{"第 2 行格式不对"}},
        {"L 115 -5.5 3 peak\n\r\nR 115 -5.5 3 peak", Invalid{"第 2 行格式不对"}},
        {"R 100 1 1 peak\n" + repeated("L 100 1 1 peak", 11) + "\nL bad",
         Invalid{"第 13 行格式不对"}},
        {repeated("L 100 1 1 peak", 11), Invalid{"左声道写了 11 段，超过上限 10 段"}},
        {repeated("R 100 1 1 peak", 12), Invalid{"右声道写了 12 段，超过上限 10 段"}},
        {repeated("R 100 1 1 peak", 11) + "\n" + repeated("L 100 1 1 peak", 11),
         Invalid{"左声道写了 11 段，超过上限 10 段"}},
        {repeated("R 100 1 1 peak", 10) + "\n" + repeated("L 100 1 1 peak", 10),
         Loaded{QList<Band>(10, {100, 1, 1, "peak"}), QList<Band>(10, {100, 1, 1, "peak"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(LocalCorrection::parse(c.text), c.expected);
    }
}

class ZarIzuzaFilesTest : public ZarIzuzaServiceFixture {};

TEST_F(ZarIzuzaFilesTest, TheCacheIsWrittenAfterAFullCatalogueAndReadAtTheNextStart) {
    makeService();
    // Two templates share the id hd600, and the second has no bands: both must reach the file,
    // since the id does not serve as a unique key.
    serveCatalogue({tpl("hd600", {{1000, -3, 1, "peak"}}, {{1000, -2, 1, "peak"}}),
                    tpl("hd600", {}, {}), tpl("ls50", {{60, 2, 0.7, "lowshelf"}}, {})},
                   "r7");
    refreshAndWait();

    const QJsonObject file = JsonFile(ZarIzuzaService::templatesPath()).read().value();
    EXPECT_EQ(file.value("rev"), "r7");
    const QJsonArray written = file.value("templates").toArray();
    ASSERT_EQ(written.size(), 3) << "the flat template is never written, duplicates stay";
    EXPECT_EQ(written[0].toObject(),
              QJsonObject({{"id", "hd600"},
                           {"name", "hd600 name"},
                           {"intro", "about hd600"},
                           {"kind", "hp"},
                           {"L", QJsonArray{QJsonArray{1000, -3, 1, "peak"}}},
                           {"R", QJsonArray{QJsonArray{1000, -2, 1, "peak"}}}}));

    const auto next =
        ZarIzuzaService::create(cloudClient(), opener, std::make_shared<AppSettings>(), hal);
    EXPECT_EQ(next->cachedRev(), "r7");
    EXPECT_EQ(next->cachedTemplates(), service->cachedTemplates());
}

// The catalogue waits in memory while its cache file cannot be written, says so once and is
// written once it can.
TEST_F(ZarIzuzaFilesTest, FailedCacheWritesAreKeptRetriedAndToldOnce) {
    makeService();
    expectKeptRetriedAndToldOnce(
        {"[vove] 模版目录缓存", ZarIzuzaService::templatesPath(),
         [&](int round) {
             serveCatalogue({tpl("t" + QString::number(round))}, "r" + QString::number(round));
             refreshAndWait();
         },
         [](const QByteArray& bytes) {
             // Compared as parsed JSON, so spacing and key order do not matter. Only the catalogue
             // of round 2 passes, not one from another round.
             return QJsonDocument::fromJson(bytes).object() == catalogue({tpl("t2")}, "r2");
         }},
        *clock, home);
}

// The start makes a missing correction file and reads the file, off the calling thread.
TEST_F(ZarIzuzaFilesTest, TheStartMakesAMissingCorrectionFileAndReadsIt) {
    const struct {
        const char* name;
        std::optional<QByteArray> before;
        QByteArray after;
        QString status;
    } cases[] = {
        {"missing", std::nullopt, LocalCorrection::helpText().toUtf8(), ""},
        {"the user's", QByteArray("L 100 1 1 peak"), "L 100 1 1 peak",
         "声底校准已加载（左 1 段／右 0 段），与所选模版叠加生效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(LocalCorrection::path());
        if (c.before) writeFile(LocalCorrection::path(), *c.before);
        makeService().bootstrap();
        // bootstrap() may return before the file work is done; without settling the clock the
        // checks below could run too early.
        clock->settle();
        EXPECT_EQ(readFile(LocalCorrection::path()), c.after);
        EXPECT_EQ(service->correctionStatusText(), c.status);
    }
}

TEST_F(ZarIzuzaFilesTest, AnUnusableCacheGivesAnEmptyCatalogue) {
    // How much is lost depends on the damage. An entry with a missing or empty id is dropped and
    // its neighbour stays, but a templates array holding something other than objects is given up
    // whole, while the revision is kept. A revision that is not text reads as empty and leaves the
    // templates. Text that does not parse, or an array at the top, gives nothing.
    const struct {
        const char* name;
        QByteArray bytes;
        QStringList ids;
        QString rev;
    } cases[] = {
        {"an entry without id",
         R"({"rev":"a","templates":[{"name":"x"},{"id":"one","L":[[100,1,1,"peak"],[1,2]]},{"id":""}]})",
         {"one"},
         "a"},
        {"templates not all objects", R"({"rev":"b","templates":[{"id":"one"},3]})", {}, "b"},
        {"a revision that is not text", R"({"rev":5,"templates":[{"id":"one"}]})", {"one"}, ""},
        {"a JSON array", R"([{"id":"one"}])", {}, ""},
        {"cut short", R"({"rev":"a","templates":[{"id":"o)", {}, ""},
        {"not JSON", "\x01\x02", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(ZarIzuzaService::templatesPath(), c.bytes);
        // The cache is read while the service is made, so each case needs a new one.
        const auto loaded =
            ZarIzuzaService::create(cloudClient(), opener, std::make_shared<AppSettings>(), hal);
        QStringList ids;
        for (const auto& t : loaded->cachedTemplates())
            ids.append(t.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(loaded->cachedRev(), c.rev);
        QFile::remove(ZarIzuzaService::templatesPath());
    }
    EXPECT_TRUE(logLines().filter("[vove]").isEmpty());
}

TEST_F(ZarIzuzaFilesTest, TheCorrectionIsLoggedAndPushedOnlyWhenItsTextChanges) {
    makeService();
    service->reloadCorrection();
    EXPECT_EQ(readFile(LocalCorrection::path()), LocalCorrection::helpText().toUtf8());
    EXPECT_EQ(service->correctionStatusText(), "");
    EXPECT_TRUE(logLines().filter("声底校准").isEmpty());

    const auto engine = startWarmChain();
    const std::uint64_t flat = engine->dsp->box().generation();

    writeFile(LocalCorrection::path(), "L 1000 -6 1 peak\nR 500 2 1 peak\nR 80 3 0.7 lowshelf");
    service->reloadCorrection();
    EXPECT_EQ(service->correctionStatusText(),
              "声底校准已加载（左 1 段／右 2 段），与所选模版叠加生效");
    EXPECT_TRUE(logLines().contains("[vove] 声底校准已加载（左 1 段／右 2 段）"));
    const EqCoeffBox pushed = engine->dsp->box();
    EXPECT_NE(pushed.generation(), flat);
    EXPECT_EQ(pushed.l().size(), 1u);
    EXPECT_EQ(pushed.r().size(), 2u);

    home.clearSystemLog();
    service->reloadCorrection();
    EXPECT_TRUE(logLines().isEmpty());
    EXPECT_EQ(engine->dsp->box().generation(), pushed.generation());

    writeFile(LocalCorrection::path(), "L 1000 -6 1 peak\nR oops");
    service->reloadCorrection();
    EXPECT_EQ(service->correctionStatusText(), "声底校准未生效：第 2 行格式不对");
    EXPECT_TRUE(logLines().contains("[vove] 声底校准未生效：第 2 行格式不对"));
    EXPECT_TRUE(engine->dsp->box().l().empty()) << "an invalid file adds nothing";

    // A file of an older version ends without a line feed; a band appended to it joins the
    // last comment, and the log says which line holds it.
    writeFile(LocalCorrection::path(),
              LocalCorrection::helpText().chopped(1).toUtf8() + "L 1000 -6 1 peak\n");
    // Cutting the last line feed leaves 42 lines, and the band lands at the end of the 42nd, the
    // number the log names. The correction itself is unset, as for comments alone.
    service->reloadCorrection();
    EXPECT_EQ(service->correction(), LocalCorrection::Load(Unset{}));
    EXPECT_TRUE(logLines().contains(
        "[vove] 声底校准第 42 行是注释，行尾的「L 1000 -6 1 peak」没有生效：参数要另起一行"))
        << logLines().join(u'\n').toStdString();

    // Unreadable counts as empty text: the correction goes back to unset.
    writeFile(LocalCorrection::path(), "L 1000 -6 1 peak");
    // Loads a valid band first, so that the return to unset can be seen. The bytes ff fe are not
    // valid UTF-8 and make the second file unreadable as text.
    service->reloadCorrection();
    writeFile(LocalCorrection::path(), "L 1000 -6 1 peak \xff\xfe");
    service->reloadCorrection();
    EXPECT_EQ(service->correction(), LocalCorrection::Load(Unset{}));
    EXPECT_EQ(service->correctionStatusText(), "");
}

TEST_F(ZarIzuzaFilesTest, OpeningTheCorrectionCreatesItWithTheHelpText) {
    makeService();
    // The results are checked without settling the clock: the file has been created and handed to
    // the opener when the call returns.
    service->openCorrectionFile([](bool) {});
    ASSERT_EQ(opener.opened.size(), 1);
    EXPECT_EQ(opener.opened[0], QUrl::fromLocalFile(LocalCorrection::path()));
    EXPECT_EQ(readFile(LocalCorrection::path()), LocalCorrection::helpText().toUtf8());

    writeFile(LocalCorrection::path(), "L 100 1 1 peak");
    service->openCorrectionFile([](bool) {});
    EXPECT_EQ(readFile(LocalCorrection::path()), "L 100 1 1 peak") << "never overwritten";
}

} // namespace
