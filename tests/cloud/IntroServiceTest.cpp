/*
 * Drives the introduction cache through a scripted cloud and a virtual clock, and checks what is
 * served, stored, logged and evicted. A test usually writes intros.json, creates the service with
 * make(), sends a request with ask() and, if that went to the cloud, supplies the outcome with
 * answer(). The cache file, the system log and the list of recorded requests are the evidence the
 * tests read. A cache file has to be in place before the first request of a service, and a cloud
 * answer needs a recorded request. The last tests call the static text helpers directly and need
 * no service.
 */
#include "cloud/IntroService.h"
#include "support/QtPrinters.h"

#include "base/FailedWrites.h"
#include "cloud/IntroWire.h"
#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "support/BlockedStore.h"
#include "support/FakeCloudService.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <mutex>

namespace {

using Payload = IntroPayload;

// Stands in for the job protocol: keeps every request until the test answers it.
class ScriptedJobs {
public:
    // One recorded request with its two callbacks. Copies stay usable after later requests arrive,
    // so a test can send a partial first and complete the same request afterwards.
    struct Call {
        QString artist, album, year;
        bool trusted = false;
        CloudService::IntroPartial onPartial;
        CloudService::IntroCompletion completion;
    };

    // The returned function captures this object by pointer, so the object has to outlive every
    // service that was given the function. It only records and returns at once; no request
    // completes until a test calls the stored completion.
    IntroService::Fetch fetch() {
        return
            [this](const QString& artist, const QString& album, const QString& year, bool trusted,
                   CloudService::IntroPartial onPartial, CloudService::IntroCompletion completion) {
                std::lock_guard lock(mutex_);
                calls_.append(
                    {artist, album, year, trusted, std::move(onPartial), std::move(completion)});
            };
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return int(calls_.size());
    }
    // Returns a copy, so the callbacks in it run after the mutex is released and may lead to
    // another fetch without a deadlock. At least one request must have been recorded, because
    // back() on an empty list is not allowed.
    Call last() const {
        std::lock_guard lock(mutex_);
        return calls_.back();
    }

private:
    // Guards calls_, since a request may be recorded on another thread than the one on which the
    // test counts or reads them.
    mutable std::mutex mutex_;
    QList<Call> calls_;
};

QString repeated(const QString& unit, int times) {
    QString text;
    for (int i = 0; i < times; ++i)
        text += unit;
    return text;
}

// 199 user-perceived characters that take 397 UTF-16 units: "é" written as e + combining accent.
const QString decomposed199 = repeated(QStringLiteral("e\u0301"), 198) + QStringLiteral("。");
// 200 characters, two paragraphs, with characters outside the basic plane.
const QString complete200 =
    repeated(QStringLiteral("😀"), 99) + u'\n' + repeated(QStringLiteral("乐"), 99) + u'。';

class IntroServiceTest : public TempHomeTest {
protected:
    // The clock is installed before a test can create a service, so times the service stores are
    // exact sums such as now + 5. The folder is made here because writeCache() puts its file
    // straight into it.
    IntroServiceTest() {
        clock = VirtualClock::install(now);
        QDir().mkpath(AppPaths::supportDir());
    }
    // The order matters: the service finishes its queued work first, then the clock settles what
    // is left, and only then is the virtual clock removed. Tests that never called make() have no
    // service to wait for.
    ~IntroServiceTest() override {
        if (service) service->waitUntilIdle();
        clock->settle();
        VirtualClock::uninstall();
    }

    QString path() const { return AppPaths::supportDir() + QStringLiteral("/intros.json"); }

    // A failed ASSERT_TRUE leaves only this helper and not the calling test, which then goes on
    // without the file and fails at its later checks.
    void writeCache(const QJsonObject& entries) {
        ASSERT_TRUE(writeFile(path(), QJsonDocument(entries).toJson()));
    }
    // A missing or undecodable file reads as an empty object, so a test that needs to know whether
    // the file exists has to ask QFile::exists().
    QJsonObject readCache() const { return QJsonDocument::fromJson(readFile(path())).object(); }

    // Replaces the service of an earlier call, which lets one test start several times over the
    // same file. The recorded requests in jobs carry over, so counts have to be compared with an
    // earlier count.
    IntroService& make() {
        service = IntroService::create(jobs.fetch());
        return *service;
    }

    // One request, run until it either completed or went to the cloud.
    Captured<CloudResult<QString>> ask(const QString& artist, const QString& album,
                                       bool trusted = false) {
        // The service keeps a callback of this capture, and the copy handed back sees the result
        // even when it comes later. That is how a test can call ask(), then answer(), and read the
        // value from what ask() returned. An arrived() of false right after the call means the
        // request is waiting in jobs.
        Captured<CloudResult<QString>> got;
        service->intro(artist, album, QStringLiteral("1999"), trusted, {}, got.callback());
        service->waitUntilIdle();
        return got;
    }

    // Answers the latest cloud request and waits until the service has handled the answer.
    void answer(const CloudResult<Payload>& result) {
        // Answers only the newest request. Older ones stay open, so a test with several requests
        // under way has to answer each before sending the next if it wants its result.
        jobs.last().completion(result);
        service->waitUntilIdle();
    }

    // Builds a cache entry whose `text` and `promptHash` replace those in `more`, while an `sv`
    // given there wins over the default 7. Cases with another `sv` or extra flags therefore pass
    // them in `more`.
    static QJsonObject entry(const QString& text, QJsonObject more = {}) {
        more.insert("promptHash", "");
        more.insert("text", text);
        if (!more.contains("sv")) more.insert("sv", 7);
        return more;
    }

    const double now = 1700000000.0;
    std::shared_ptr<VirtualClock> clock;
    // Declared before the service and so destroyed after it, which keeps the pointer inside the
    // fetch function valid for as long as the service exists.
    ScriptedJobs jobs;
    std::shared_ptr<IntroService> service;
};

// A text counts as complete from 200 characters on if it ends with a sentence mark. 199 characters
// fail although they fill 397 UTF-16 units, and 500 characters ending in an ASCII full stop fail
// too. The short "nothing known" sentence and an entry marked singlePara are exempt from the
// length, but singlePara still needs the sentence mark. An `sv` of 6, a missing `sv` or the
// unverified flag make the entry a miss without a log line.
TEST_F(IntroServiceTest, CachedTextIsServedOnlyWhenComplete) {
    const struct {
        const char* album;
        QJsonObject entry;
        bool served;
        QString log; // the line after the "：" and the album, "" for none
    } cases[] = {
        {"199", entry(decomposed199), false, "简介缓存残缺（199 字），向云端重取："},
        {"200", entry(complete200), true, "简介走缓存："},
        {"500 ascii stop", entry(repeated("字", 499) + "."), false,
         "简介缓存残缺（500 字），向云端重取："},
        {"honest", entry("这张专辑暂时查不到可靠资料。"), true, "简介走缓存："},
        {"trailing space", entry(repeated("字", 199) + "。 \n \n"), true, "简介走缓存："},
        {"single", entry("短评。", {{"singlePara", true}}), true, "简介走缓存（单段定稿）："},
        {"single unended", entry("短评", {{"singlePara", true}}), false,
         "简介缓存残缺（2 字），向云端重取："},
        {"single empty", entry("", {{"singlePara", true}}), false,
         "简介缓存残缺（0 字），向云端重取："},
        {"sv 6", entry(complete200, {{"sv", 6}}), false, ""},
        {"no sv",
         [] {
             QJsonObject e = entry(complete200);
             e.remove("sv");
             return e;
         }(),
         false, ""},
        {"unverified", entry(complete200, {{"unverified", true}}), false, ""},
    };
    QJsonObject file;
    for (const auto& c : cases)
        file.insert(albumKey("A", c.album), c.entry);
    writeCache(file);
    make();

    // Each miss leaves its request unanswered, and the next album is still handled, so the cases
    // do not block each other. Clearing the log and counting from `before` keep each case
    // independent of its predecessors.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.album);
        home.clearSystemLog();
        const int before = jobs.count();
        const auto got = ask("A", c.album);
        EXPECT_EQ(got.arrived(), c.served);
        EXPECT_EQ(jobs.count(), before + (c.served ? 0 : 1));
        if (c.served) {
            EXPECT_TRUE(got.value().ok());
            EXPECT_TRUE(IntroService::endsWithSentence(got.value().value()));
        }
        const QStringList expected =
            c.log.isEmpty() ? QStringList() : QStringList{c.log + "A《" + c.album + "》"};
        EXPECT_EQ(home.systemLog(), expected);
    }
}

// The memo holds while its age is below 86400 seconds: at 86399 the empty text is served without a
// request or a log line, at exactly 86400 it has expired. A memo without blockedAt counts as
// expired. An expired one then falls through to the completeness check, which is why a second line
// reports 0 characters.
TEST_F(IntroServiceTest, WithheldAlbumIsRememberedForOneDay) {
    const QJsonObject blocked{
        {"promptHash", ""}, {"text", ""}, {"sv", 7}, {"blocked", true}, {"source", "none"}};
    QJsonObject young = blocked, old = blocked;
    young.insert("blockedAt", now - 86399);
    old.insert("blockedAt", now - 86400);
    writeCache({{albumKey("A", "young"), young},
                {albumKey("A", "old"), old},
                {albumKey("A", "undated"), blocked}});
    make();

    const auto quiet = ask("A", "young");
    ASSERT_TRUE(quiet.arrived());
    EXPECT_EQ(quiet.value().value(), "");
    EXPECT_EQ(jobs.count(), 0);
    EXPECT_TRUE(home.systemLog().isEmpty());

    for (const QString album : {"old", "undated"}) {
        home.clearSystemLog();
        EXPECT_FALSE(ask("A", album).arrived());
        EXPECT_EQ(home.systemLog(),
                  (QStringList{"简介留空备忘到期，向云端重试：A《" + album + "》",
                               "简介缓存残缺（0 字），向云端重取：A《" + album + "》"}));
    }
    EXPECT_EQ(jobs.count(), 2);
}

TEST_F(IntroServiceTest, CloudResultsAreStoredByTheirKind) {
    writeCache({{albumKey("A", "Honest"), entry("旧的残缺文本", {{"source", "ai"}})}});
    // Kept so that the old entry can be compared later, after other albums have been written to
    // the same file.
    const QByteArray before = readFile(path());
    make();

    // A text: normalised, trimmed, stored and logged; partials pass through untouched.
    QStringList partials;
    Captured<CloudResult<QString>> got;
    service->intro(
        "A", "Text", "1999", true, [&partials](const QString& p) { partials.append(p); },
        got.callback());
    service->waitUntilIdle();
    ASSERT_EQ(jobs.count(), 1);
    EXPECT_TRUE(jobs.last().trusted);
    EXPECT_EQ(jobs.last().year, "1999");
    jobs.last().onPartial("  第一段 \n");
    EXPECT_EQ(partials, QStringList{"  第一段 \n"});
    // Time moves between request and answer, so a storedAt of now + 5 proves that the entry is
    // stamped when the answer is stored and not when the request was made.
    clock->advance(5);
    answer(Payload{" 第一段 \n\n\t第二段。 ", "manual", false, false, "2001"});
    ASSERT_TRUE(got.arrived());
    EXPECT_EQ(got.value().value(), "第一段\n第二段。");
    const QJsonObject stored = readCache().value(albumKey("A", "Text")).toObject();
    // The whole object is compared, so an additional field would fail here. Flags that are false
    // are left out, and the "2001" in the payload leaves no trace. The 8 characters in the log
    // line are 3 + 1 + 4, with the line break counted.
    EXPECT_EQ(stored, (QJsonObject{{"promptHash", ""},
                                   {"text", "第一段\n第二段。"},
                                   {"sv", 7},
                                   {"source", "manual"},
                                   {"storedAt", now + 5}}));
    EXPECT_TRUE(home.systemLog().contains("简介走云端：A《Text》（manual，8 字）"));
    EXPECT_EQ(service->source(albumKey("A", "Text")), std::optional<QString>("manual"));

    // A single paragraph says so.
    ask("A", "Single");
    answer(Payload{"一句。", "ai", true, false, ""});
    EXPECT_EQ(readCache().value(albumKey("A", "Single")).toObject().value("singlePara"), true);

    // An honest "nothing known" is shown but not stored; the old entry stays as it was.
    const auto honest = ask("A", "Honest");
    answer(Payload{"这张专辑暂时查不到可靠资料", "none", false, false, ""});
    EXPECT_EQ(honest.value().value(), "这张专辑暂时查不到可靠资料");
    EXPECT_TRUE(home.systemLog().contains("简介诚实文案（不缓存）：A《Honest》"));
    EXPECT_EQ(readCache().value(albumKey("A", "Honest")),
              QJsonDocument::fromJson(before).object().value(albumKey("A", "Honest")));
    // The old entry is incomplete and the honest answer was not stored, so opening the album again
    // has to cost another request.
    const int asked = jobs.count();
    ask("A", "Honest");
    EXPECT_EQ(jobs.count(), asked + 1);

    // A withheld album: an empty text, remembered with source "none".
    const auto withheld = ask("A", "Blocked");
    answer(Payload{"被忽略的文字", "ai", false, true, ""});
    EXPECT_EQ(withheld.value().value(), "");
    // The text and the source "ai" of the payload are both dropped in favour of an empty text and
    // "none". The entry has blockedAt beside storedAt because the one-day memo is measured from
    // blockedAt.
    EXPECT_EQ(readCache().value(albumKey("A", "Blocked")).toObject(),
              (QJsonObject{{"promptHash", ""},
                           {"text", ""},
                           {"sv", 7},
                           {"blocked", true},
                           {"blockedAt", now + 5},
                           {"source", "none"},
                           {"storedAt", now + 5}}));
    EXPECT_TRUE(home.systemLog().contains("简介被云端审核口径整段留空：A《Blocked》"));
    EXPECT_EQ(service->source(albumKey("A", "Blocked")), std::optional<QString>("none"));
    EXPECT_EQ(service->source(albumKey("A", "Nothing")), std::nullopt);

    // A failure reaches the caller as it is and changes nothing.
    const QByteArray file = readFile(path());
    const auto failed = ask("A", "Failed");
    answer(CloudError{{"MurvaleCloud", -2, "生成停滞，请稍后再打开试试"}, {}});
    EXPECT_EQ(failed.value().error().code, -2);
    EXPECT_EQ(readFile(path()), file);
}

// A request waiting for the cloud must not hold up the service's queue: the cached album is
// answered although the job for the first one is still open.
TEST_F(IntroServiceTest, QueueServesCachedAlbumsWhileAJobRuns) {
    writeCache({{albumKey("A", "Cached"), entry(complete200)}});
    make();
    const auto running = ask("A", "New");
    ASSERT_EQ(jobs.count(), 1);
    const auto cached = ask("A", "Cached");
    EXPECT_TRUE(cached.arrived());
    EXPECT_FALSE(running.arrived());
}

TEST_F(IntroServiceTest, GateRefusesCloudRequestsButNotCachedTexts) {
    writeCache({{albumKey("A", "Cached"), entry(complete200)}});
    make();
    int asked = 0;
    // The counter shows when the gate is consulted. It ends at 1 after two requests, because a
    // cached text is served without asking the gate.
    service->cloudGate = [&asked] {
        ++asked;
        return false;
    };

    const auto refused = ask("A", "New");
    ASSERT_TRUE(refused.arrived());
    EXPECT_EQ(refused.value().error(),
              (CloudError{{"MurvaleIntroGate", 1, "网络退避中"}, std::nullopt}));
    EXPECT_EQ(jobs.count(), 0);

    const auto cached = ask("A", "Cached");
    EXPECT_EQ(cached.value().value(), complete200);
    EXPECT_EQ(asked, 1);
}

// The limit is 3000 entries. The file starts full, with k0 at 1000.0 and each next key one second
// younger, so the order of eviction is known. The first new key pushes out k17, which has no
// storedAt; the second pushes out k0 and leaves k1, stored at 1001.
TEST_F(IntroServiceTest, FullCacheEvictsTheOldestEntryForANewKeyOnly) {
    QJsonObject file;
    for (int i = 0; i < 3000; ++i)
        file.insert(QStringLiteral("k%1").arg(i), entry("残缺", {{"storedAt", 1000.0 + i}}));
    // A missing time counts as the oldest of all.
    file.insert("k17", entry("残缺"));
    writeCache(file);
    make();

    ask("A", "New");
    answer(Payload{"新的。", "ai", false, false, ""});
    QJsonObject cache = readCache();
    EXPECT_EQ(cache.size(), 3000);
    EXPECT_FALSE(cache.contains("k17"));
    EXPECT_TRUE(cache.contains(albumKey("A", "New")));

    // Storing a key already there removes nothing.
    service->setCanonicalKeySource([](const QString&, const QString& album, const QString&) {
        return album == u"Known" ? std::optional<QString>("k5") : std::nullopt;
    });
    ask("A", "Known");
    answer(Payload{"替换。", "ai", false, false, ""});
    cache = readCache();
    EXPECT_EQ(cache.size(), 3000);
    EXPECT_TRUE(cache.contains("k0"));
    EXPECT_EQ(cache.value("k5").toObject().value("text"), "替换。");

    ask("A", "Newer");
    answer(Payload{"更新的。", "ai", false, false, ""});
    cache = readCache();
    EXPECT_EQ(cache.size(), 3000);
    EXPECT_FALSE(cache.contains("k0"));
    EXPECT_TRUE(cache.contains("k1"));
}

TEST_F(IntroServiceTest, UndecodableFileIsSetAsideAndTheCacheStartsEmpty) {
    // Compact output matters here: it ends with the closing brace and no line break, so
    // besideGood() can chop off one byte and append a second entry.
    const QByteArray complete = QJsonDocument(QJsonObject{{albumKey("A", "B"), entry(complete200)}})
                                    .toJson(QJsonDocument::Compact);
    // A bad entry spoils a good one beside it.
    auto besideGood = [&complete](const char* bad) {
        return complete.chopped(1) + ",\"x|y\":" + bad + '}';
    };
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"truncated", complete.left(complete.size() / 2)},
        {"entry without text", besideGood(R"({"promptHash":"","sv":7})")},
        {"sv as text", besideGood(R"({"promptHash":"","text":"x","sv":"7"})")},
        {"fractional sv", besideGood(R"({"promptHash":"","text":"x","sv":7.5})")},
        {"flag as number", besideGood(R"({"promptHash":"","text":"x","blocked":1})")},
        {"entry not an object", besideGood(R"("text")")},
        {"array", R"([1,2])"},
    };
    // All cases share one folder, so each also shows that the .bad copy of the case before is
    // replaced by the new bytes. The good entry for A and B is not served, since one bad entry
    // rejects the whole file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray& bytes = c.bytes;
        ASSERT_TRUE(writeFile(path(), bytes));
        make();
        EXPECT_FALSE(ask("A", "B").arrived());
        service->waitUntilIdle();
        EXPECT_EQ(readFile(path() + ".bad"), bytes);
        EXPECT_FALSE(QFile::exists(path()));

        // The next store starts a new file and leaves the copy alone.
        answer(Payload{"新的。", "ai", false, false, ""});
        EXPECT_EQ(readCache().size(), 1);
        EXPECT_EQ(readFile(path() + ".bad"), bytes);
    }
}

TEST_F(IntroServiceTest, ClearingEmptiesTheCacheAndDeletesTheFile) {
    writeCache({{albumKey("A", "B"), entry(complete200)}});
    make();
    // Served once before the clear, so the entry is known to be in use. The miss after the clear
    // then shows that memory was emptied along with the file.
    ASSERT_TRUE(ask("A", "B").arrived());

    Captured<bool> cleared;
    service->clearCacheAsync([done = cleared.callback()] { done(true); });
    ASSERT_TRUE(cleared.wait());
    service->waitUntilIdle();
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_TRUE(home.systemLog().contains("简介缓存已清理"));
    EXPECT_FALSE(ask("A", "B").arrived());

    // Clearing with nothing stored still logs.
    home.clearSystemLog();
    service->clearCacheAndWait();
    EXPECT_EQ(home.systemLog(), QStringList{"简介缓存已清理"});
}

// Stored introductions wait in memory while the file cannot be written; a clear made meanwhile
// is what lands, never the entries it cleared.
TEST_F(IntroServiceTest, FailedWritesAreKeptRetriedAndToldOnceAndAClearStaysCleared) {
    make();
    // Stores one complete text under an album named after the round, which is why the file is
    // expected to hold exactly the keys for "1" and "2" once writing works again.
    const auto store = [&](int round) {
        ask("A", QString::number(round));
        answer(Payload{complete200, "ai", false, false, ""});
    };
    expectKeptRetriedAndToldOnce(
        {"简介缓存", path(), store,
         [](const QByteArray& bytes) {
             const QJsonObject cache = QJsonDocument::fromJson(bytes).object();
             return cache.keys() == QStringList{albumKey("A", "1"), albumKey("A", "2")};
         }},
        *clock, home);

    // A directory at the file's own path makes every write there fail; the file has to go first,
    // as a directory cannot take its place. After the clear the directory is removed and the clock
    // moved by the longest delay, so a retry still holding the third entry would now succeed and
    // be noticed.
    QFile::remove(path());
    ASSERT_TRUE(QDir().mkpath(path()));
    store(3);
    service->clearCacheAndWait();
    ASSERT_TRUE(QDir(path()).removeRecursively());
    clock->advance(FailedWrites::longestDelay);
    clock->settle();
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_FALSE(ask("A", "3").arrived());
}

// The key source receives the year of the request, 1999 in ask(), and its result is used as the
// key unchanged. When it returns nothing, the entry goes under albumKey(). The two-character text
// is stored as well: length is checked when an entry is served, not when it is stored.
TEST_F(IntroServiceTest, CanonicalKeySourceNamesTheEntry) {
    make();
    service->setCanonicalKeySource([](const QString& artist, const QString&, const QString& year) {
        return artist == u"Lib" ? std::optional<QString>("lib|canon|" + year) : std::nullopt;
    });
    ask("Lib", "Album");
    answer(Payload{"文。", "ai", false, false, ""});
    ask("Other", "Album");
    answer(Payload{"文。", "ai", false, false, ""});
    const QJsonObject cache = readCache();
    EXPECT_TRUE(cache.contains("lib|canon|1999"));
    EXPECT_TRUE(cache.contains(albumKey("Other", "Album")));
}

// With a limit of 900, whole lines are kept while they fit: 400 + 1 + 400 is 801, and a third line
// would make 1202. If the first line with text is too long, it is cut after a sentence end within
// the limit, or else after the first one beyond it, which may exceed the limit, as with 950.
// Without any sentence end the cut falls at the limit, and leading line breaks count: 2 + 898.
TEST(IntroServiceText, TrimToParagraphs) {
    const QString line400 = repeated("字", 400);
    const QString single1000Exclaim = repeated("字", 499) + "！" + repeated("字", 500);
    const QString single1000Late = repeated("字", 949) + "。" + repeated("字", 50);
    const struct {
        const char* name;
        QString text;
        QString trimmed;
    } cases[] = {
        {"900 unchanged", repeated("字", 900), repeated("字", 900)},
        {"three lines of 400", line400 + "\n" + line400 + "\n" + line400, line400 + "\n" + line400},
        {"sentence end within the head", single1000Exclaim, single1000Exclaim.left(500)},
        {"only sentence end after the head", single1000Late, single1000Late.left(950)},
        {"no sentence end", repeated("字", 1000), repeated("字", 900)},
        {"leading empty lines, then a long line", "\n\n" + repeated("字", 1000),
         "\n\n" + repeated("字", 898)},
        {"counted in characters", repeated("😀", 900), repeated("😀", 900)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IntroService::trimToParagraphs(c.text, 900), c.trimmed);
    }
    EXPECT_EQ(IntroService::characterCount(line400 + "\n" + line400), 801);
}

// The spaces trimmed include the ideographic and the no-break space, as the last case shows. A
// line is dropped only if nothing is left of it after trimming.
TEST(IntroServiceText, NormalizeParagraphsTrimsLinesAndDropsEmptyOnes) {
    const struct {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"", ""},
        {"one", "one"},
        {"  one \t\n\n\t two  \n", "one\ntwo"},
        {"one\n \t \ntwo", "one\ntwo"},
        // Only spaces and tabs are trimmed: a carriage return stays, and keeps its line.
        {"one\r\n\r\ntwo", "one\r\n\r\ntwo"},
        {"\u3000全角空格\u00a0\n下一段", "全角空格\n下一段"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IntroService::normalizeParagraphs(QString::fromUtf8(c.text)),
                  QString::fromUtf8(c.normalized))
            << c.text;
    }
}

} // namespace
