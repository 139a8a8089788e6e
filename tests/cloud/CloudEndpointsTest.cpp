/*
 * Drives CloudService's endpoint calls against a scripted FakeCloudService and checks both
 * directions: the request that goes out and the value that reaches the callback. A test first
 * scripts a reply for a path, then makes the call with a Captured callback, and lets waitFor hand
 * back the result. Sent requests can be read in two places: sentRequests() gives what was handed
 * to the transport, and the fake keeps what arrived. The CloudParseTest cases skip all of that and
 * feed JSON straight to the parse functions. Most tables of cases fix how wrongly typed or missing
 * fields are read, which differs from endpoint to endpoint.
 */
#include "CloudTestFixture.h"
#include "cloud/AppUpdateWire.h"
#include "cloud/EqTemplatesWire.h"
#include "cloud/FreeTodayWire.h"
#include "cloud/IntroWire.h"
#include "cloud/NoticeWire.h"
#include "cloud/PoolWire.h"
#include "cloud/ReportWire.h"
#include "cloud/TasteWire.h"

#include <QJsonArray>

using Outcome = ReportOutcome;
using Band = EqBandWire;

namespace {

// Lets request bodies be compared as objects, so key order and spacing do not matter. A literal
// that is not valid JSON gives an empty object, not an error.
QJsonObject parse(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// Every endpoint's method, path, time-out and body as they go out.
TEST_F(CloudTest, EndpointsSendTheirRequestForms) {
    // An empty object is enough here, because this test looks only at the requests and ignores
    // what the calls return.
    fake.reply("/taste", FakeCloudService::raw("{}"));
    fake.reply("/swap", FakeCloudService::raw("{}"));
    fake.reply("/report", FakeCloudService::raw("{}"));
    fake.reply("/active", FakeCloudService::raw("{}"));
    for (const char* path : {"/pool", "/notice", "/app-update", "/free/today", "/eq/templates"})
        fake.reply(path, FakeCloudService::raw("{}"));

    // Each call has a capture of its own, since a filled capture keeps its result and a second
    // wait on it would not wait for a new call.
    Captured<CloudResult<QString>> taste, tasteEmpty, swap;
    Captured<Outcome> report;
    Captured<bool> active;
    Captured<CloudResult<QList<PoolAlbum>>> pool;
    Captured<CloudResult<Notice>> notice;
    Captured<CloudResult<AppUpdate>> update;
    Captured<CloudResult<FreeToday>> today;
    Captured<CloudResult<EqFetchOutcome>> eq;
    cloud.fetchTaste({{"A1", "B1"}, {"A2", "B2"}}, taste.callback());
    // Waiting after each call before making the next fixes the order of arrival, which the
    // comparison by index further down depends on.
    waitFor(taste);
    cloud.fetchTaste({}, tasteEmpty.callback());
    waitFor(tasteEmpty);
    // The lists go out as "active", "cold" and "heard" in argument order. The empty one must still
    // be sent, as an empty array.
    cloud.fetchSwap("taste words", {"A|B"}, {"C|D", "E|F"}, {}, swap.callback());
    waitFor(swap);
    cloud.report("周杰伦", "叶惠美", report.callback());
    waitFor(report);
    // An empty version is sent as an empty string; the key is not left out.
    cloud.reportActive("", active.callback());
    waitFor(active);
    cloud.fetchPool(pool.callback());
    waitFor(pool);
    cloud.fetchNotice(notice.callback());
    waitFor(notice);
    cloud.fetchAppUpdate(update.callback());
    waitFor(update);
    cloud.fetchFreeToday(today.callback());
    waitFor(today);
    cloud.fetchEqTemplates(std::nullopt, eq.callback());
    waitFor(eq);

    struct Expect {
        QByteArray method;
        QString path;
        double timeout;
        const char* body; // nullptr: none
    };
    // The rows stand in the order of the calls above, so row i describes the i-th request. A new
    // call needs its row at the same place.
    const QList<Expect> expected = {
        {"POST", "/taste", 60,
         R"({"albums":[{"album":"B1","artist":"A1"},{"album":"B2","artist":"A2"}]})"},
        {"POST", "/taste", 60, R"({"albums":[]})"},
        {"POST", "/swap", 90,
         R"({"active":["A|B"],"cold":["C|D","E|F"],"heard":[],"taste":"taste words"})"},
        {"POST", "/report", 30, R"({"album":"叶惠美","artist":"周杰伦"})"},
        {"POST", "/active", 30, R"({"version":""})"},
        {"GET", "/pool", 30, nullptr},
        {"GET", "/notice", 30, nullptr},
        {"GET", "/app-update", 30, nullptr},
        {"GET", "/free/today", 30, nullptr},
        {"GET", "/eq/templates", 15, nullptr},
    };
    // The time-out does not travel with the request, so it is read from what the transport was
    // handed. Everything else is checked on what the fake received.
    const std::vector<HttpRequest> handed = sentRequests();
    const QList<CloudRequest> seen = fake.requests();
    // The loop indexes both lists by the expected rows, so a missing request has to stop the test
    // here or the loop would read past the end.
    ASSERT_EQ(handed.size(), size_t(expected.size()));
    ASSERT_EQ(seen.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path.toStdString());
        EXPECT_EQ(seen[i].method, expected[i].method);
        EXPECT_EQ(seen[i].path, expected[i].path);
        EXPECT_TRUE(seen[i].queryItems.isEmpty());
        EXPECT_EQ(handed[size_t(i)].timeout, expected[i].timeout);
        if (expected[i].body) {
            EXPECT_EQ(seen[i].json(), parse(expected[i].body));
            EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
        } else {
            // A request without a body must not announce a content type either.
            EXPECT_TRUE(seen[i].body.isEmpty());
            EXPECT_FALSE(seen[i].hasHeader("Content-Type"));
        }
        // The revision header belongs to a template fetch that was given a revision. The one above
        // passed nullopt, so no request in this list may carry it.
        EXPECT_FALSE(seen[i].hasHeader("X-Eq-Rev"));
    }
}

// Both endpoints get the same reply, so any difference in the result comes from how each one reads
// it. A missing "text" or one of the wrong type is still a success, with an empty string.
TEST_F(CloudTest, TasteIsTrimmedAndSwapIsNot) {
    struct Case {
        const char* reply;
        QString taste;
        QString swap;
    };
    const QList<Case> cases = {
        {R"({"text":"  偏爱冷爵士\n"})", "偏爱冷爵士", "  偏爱冷爵士\n"},
        {R"({})", "", ""},
        {R"({"text":42})", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        fake.reply("/taste", FakeCloudService::raw(c.reply));
        fake.reply("/swap", FakeCloudService::raw(c.reply));
        // The two calls may overlap, because each has its own path and capture and nothing here
        // depends on their order.
        Captured<CloudResult<QString>> taste, swap;
        cloud.fetchTaste({}, taste.callback());
        cloud.fetchSwap("", {}, {}, {}, swap.callback());
        const auto t = waitFor(taste);
        const auto s = waitFor(swap);
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(t.value(), c.taste);
        EXPECT_EQ(s.value(), c.swap);
    }
    // A failure passes the routine's error on unchanged.
    fake.reply("/taste", FakeCloudService::error("bad_key", 500));
    // The expected error is built with humanError from the same code and status, so this checks
    // that the error is passed through without fixing its wording a second time.
    Captured<CloudResult<QString>> refused;
    cloud.fetchTaste({}, refused.callback());
    const auto r = waitFor(refused);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CloudService::humanError("bad_key", 500));
}

// A report counts as understood only if "ok" is true, "reports" is a number and "counted" is a
// readable flag; otherwise the outcome is failed. After that "counted" decides first: true gives
// counted even with "degraded" set. Only when it is false does "degraded" matter, giving
// notCounted when set and alreadyCounted when not.
TEST_F(CloudTest, ReportOutcomes) {
    const QList<std::pair<FakeReply, Outcome>> cases = {
        {FakeCloudService::raw(R"({"ok":true,"reports":3,"counted":false})"),
         Outcome::alreadyCounted},
        {FakeCloudService::raw(R"({"ok":true,"reports":3,"counted":false,"degraded":true})"),
         Outcome::notCounted},
        {FakeCloudService::raw(R"({"ok":true,"reports":3,"counted":true,"degraded":true})"),
         Outcome::counted},
        {FakeCloudService::raw(R"({"ok":true,"counted":true})"), Outcome::failed},
        {FakeCloudService::raw(R"({"ok":false,"reports":1,"counted":true})"), Outcome::failed},
        {FakeCloudService::raw(R"({"ok":"true","reports":1,"counted":true})"), Outcome::failed},
        {FakeCloudService::raw(R"({"ok":true,"reports":"3","counted":true})"), Outcome::failed},
        {FakeCloudService::raw(R"({"ok":true,"reports":3,"counted":"yes"})"), Outcome::failed},
        {FakeCloudService::raw(R"({"ok":true,"reports":3})"), Outcome::failed},
        // Booleans count as numbers, numbers as flags.
        {FakeCloudService::raw(R"({"ok":1,"reports":true,"counted":1})"), Outcome::counted},
        {FakeCloudService::raw(R"({"ok":true,"reports":0,"counted":0,"degraded":1})"),
         Outcome::notCounted},
        // A flag sent as a string counts as missing.
        {FakeCloudService::raw(R"({"ok":true,"reports":2,"counted":false,"degraded":"true"})"),
         Outcome::alreadyCounted},
        {FakeCloudService::error("rate_limited", 429), Outcome::failed},
        {FakeCloudService::raw(R"({"ok":true,"reports":1,"counted":true})", 503), Outcome::failed},
        {FakeCloudService::html(200), Outcome::failed},
    };
    for (const auto& [reply, outcome] : cases) {
        // The status is part of the trace because the body of the 503 row alone looks like a
        // success.
        SCOPED_TRACE(reply.body.toStdString() + " " + std::to_string(reply.status));
        fake.reply("/report", reply);
        Captured<Outcome> got;
        cloud.report("A", "B", got.callback());
        // The callback gets a bare outcome and no error object, so a refusal, an HTML page and a
        // malformed reply all arrive as the same failed value.
        EXPECT_EQ(waitFor(got), outcome);
    }
}

// Leniency works per field but not per entry. A missing field or a numeric year becomes an empty
// string, and even {} stays in the list as an album with three empty fields. One entry that is not
// an object empties the whole list, as does an "albums" value that is not an array. The call
// succeeds in all these cases.
TEST_F(CloudTest, PoolReadsAlbumsLeniently) {
    struct Case {
        const char* reply;
        QList<QStringList> albums;
    };
    const QList<Case> cases = {
        {R"({"albums":[{"artist":"A","album":"B","year":"1999"},{"artist":"C","album":"D"},
            {"artist":"E","album":"F","year":2001},{}]})",
         {{"A", "B", "1999"}, {"C", "D", ""}, {"E", "F", ""}, {"", "", ""}}},
        {R"({"albums":[{"artist":"A","album":"B"},"C|D"]})", {}},
        {R"({"albums":"A|B"})", {}},
        {R"({})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        fake.reply("/pool", FakeCloudService::raw(c.reply));
        Captured<CloudResult<QList<PoolAlbum>>> got;
        cloud.fetchPool(got.callback());
        const auto result = waitFor(got);
        ASSERT_TRUE(result.ok());
        // Flattening to string lists lets one comparison cover the number of albums, their order
        // and their fields.
        QList<QStringList> albums;
        for (const auto& a : result.value())
            albums.append({a.artist, a.album, a.year});
        EXPECT_EQ(albums, c.albums);
    }
}

// Each reply leaves out or mistypes some fields, and the calls must still succeed with empty
// strings or zero in their place. Unknown keys such as "extra" are ignored.
TEST_F(CloudTest, NoticeUpdateAndDailyAlbumFillMissingFields) {
    fake.reply("/notice", FakeCloudService::raw(R"({"ts":1712345678.5})"));
    fake.reply("/app-update",
               FakeCloudService::raw(R"({"version":"2.1","level":"major","note":"新","zipURL":"x",
                   "sha256":"ab12","signature":"c2ln","extra":1})"));
    fake.reply("/free/today", FakeCloudService::raw(R"({"date":"not a date","artist":"A",
                   "album":"B","year":1987,"text":"介绍"})"));
    Captured<CloudResult<Notice>> notice;
    Captured<CloudResult<AppUpdate>> update;
    Captured<CloudResult<FreeToday>> today;
    // The three requests may be in flight together, since each has its own path and capture.
    cloud.fetchNotice(notice.callback());
    cloud.fetchAppUpdate(update.callback());
    cloud.fetchFreeToday(today.callback());

    const auto n = waitFor(notice);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value().text, "");
    EXPECT_EQ(n.value().url, "");
    // The fraction must survive, so the time stamp may not pass through an integer. The .5 has an
    // exact binary form, which makes plain equality fit here.
    EXPECT_EQ(n.value().ts, 1712345678.5);

    const auto u = waitFor(update);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u.value().version, "2.1");
    EXPECT_EQ(u.value().level, "major");
    EXPECT_EQ(u.value().note, "新");
    EXPECT_EQ(u.value().zipURL, ""); // only "zip_url" is read
    EXPECT_EQ(u.value().sha256, "ab12");
    EXPECT_EQ(u.value().size, 0);
    EXPECT_EQ(u.value().signature, "c2ln");

    const auto t = waitFor(today);
    ASSERT_TRUE(t.ok());
    // The date is handed on as text without being parsed, so a caller that needs a real date has
    // to check it.
    EXPECT_EQ(t.value().date, "not a date");
    EXPECT_EQ(t.value().artist, "A");
    EXPECT_EQ(t.value().album, "B");
    // The number 1987 is not turned into "1987"; a year that is not a string counts as missing.
    EXPECT_EQ(t.value().year, "");
    EXPECT_EQ(t.value().text, "介绍");

    // The counterpart of the first update reply: the key is now spelled as the reader expects and
    // the size is present, while the version and the other texts are missing and still do not fail
    // the call.
    fake.reply("/app-update", FakeCloudService::raw(R"({"zip_url":"https://x/y.zip",
                   "size":1048576})"));
    Captured<CloudResult<AppUpdate>> second;
    cloud.fetchAppUpdate(second.callback());
    const auto v = waitFor(second);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value().zipURL, "https://x/y.zip");
    EXPECT_EQ(v.value().size, 1048576);
}

// The callback gets a plain bool, so every kind of failure has to come out as false. The number 1
// counts as true but the string "true" does not, and a good body under status 500 or a dropped
// connection gives false as well.
TEST_F(CloudTest, ActiveIsTrueOnlyForATrueOk) {
    const QList<std::pair<FakeReply, bool>> cases = {
        {FakeCloudService::raw(R"({"ok":true})"), true},
        {FakeCloudService::raw(R"({"ok":1})"), true},
        {FakeCloudService::raw(R"({"ok":"true"})"), false},
        {FakeCloudService::raw(R"({"ok":false})"), false},
        {FakeCloudService::raw(R"({"ok":0})"), false},
        {FakeCloudService::raw(R"({})"), false},
        {FakeCloudService::raw(R"({"ok":true})", 500), false},
        {FakeCloudService::drop(), false},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply.body.toStdString());
        fake.reply("/active", reply);
        Captured<bool> got;
        cloud.reportActive("1.4.2", got.callback());
        EXPECT_EQ(waitFor(got), expected);
    }
    // Every round sends the same version, so looking at the last request once is enough.
    EXPECT_EQ(fake.last("/active").json(), parse(R"({"version":"1.4.2"})"));
}

// Each row pairs a revision with the header expected on the wire, where an empty header means that
// none may be sent. A revision with a line break or with non-ASCII text is left out whole, not cut
// or escaped, and the fetch itself still goes ahead. Spaces, dots and hyphens are allowed.
TEST_F(CloudTest, EqRevisionHeaderOnlyWhenSafe) {
    fake.reply("/eq/templates", FakeCloudService::raw(R"({"unchanged":true,"rev":"r1"})"));
    const QList<std::pair<std::optional<QString>, QByteArray>> cases = {
        {std::nullopt, {}},
        {QString(""), {}},
        {QString("r-2024.05 7"), "r-2024.05 7"},
        {QString("r1\r\nX-Injected: 1"), {}},
        {QString("版本一"), {}},
    };
    for (const auto& [rev, header] : cases) {
        SCOPED_TRACE(rev.value_or("<none>").toStdString());
        Captured<CloudResult<EqFetchOutcome>> got;
        cloud.fetchEqTemplates(rev, got.callback());
        ASSERT_TRUE(waitFor(got).ok());
        const CloudRequest seen = fake.last("/eq/templates");
        // The presence is checked apart from the value, because the value check alone would also
        // accept a header that was sent empty.
        EXPECT_EQ(seen.hasHeader("X-Eq-Rev"), !header.isEmpty());
        EXPECT_EQ(seen.header("X-Eq-Rev"), header);
        // Had the line break in the fourth revision reached the wire, the rest of the value would
        // have become a header of its own.
        EXPECT_FALSE(seen.hasHeader("X-Injected"));
    }
}

// The reply is read in steps. A true or numeric 1 "unchanged" wins, even with a "templates" list
// beside it. Otherwise the "templates" key must exist, or the fetch fails. If it exists but is
// null or no array, or holds an entry that is not an object, the result is a full but empty set.
TEST_F(CloudTest, EqTemplatesOutcomes) {
    using O = EqFetchOutcome;
    // The four values stand in the same order as in the wire's band arrays, so b1 is
    // [31,2.5,0.7,"peak"].
    const Band b1{31, 2.5, 0.7, "peak"};
    const Band b2{8000, -1, 1.41, "highshelf"};
    // What the last row's second template must decode to. That row sends no "kind", so "hp" here
    // is the default; the template before it is dropped for its empty id.
    EqTemplateWire kept;
    kept.id = "hd600";
    kept.name = "HD 600";
    kept.intro = "开放式";
    kept.kind = "hp";
    kept.L = {b1};
    kept.R = {b1, b2};
    struct Case {
        const char* reply;
        std::optional<O> outcome; // nothing: the code-0 failure
    };
    const QList<Case> cases = {
        {R"({"unchanged":true})", O::unchanged("")},
        {R"({"unchanged":1,"rev":"r7","templates":[]})", O::unchanged("r7")},
        {R"({"unchanged":false,"rev":"r7"})", std::nullopt},
        {R"({"unchanged":"true","rev":"r7"})", std::nullopt},
        {R"({"rev":"r8","templates":"none"})", O::full({}, "r8")},
        {R"({"rev":"r8","templates":null})", O::full({}, "r8")},
        {R"({"rev":"r8","templates":[{"id":"a"},"b"]})", O::full({}, "r8")},
        {R"({"templates":[{"id":"","name":"dropped"},
             {"id":"hd600","name":"HD 600","intro":"开放式","L":[[31,2.5,0.7,"peak"]],
              "R":[[31,2.5,0.7,"peak"],[8000,-1,1.41,"highshelf"]]}]})",
         O::full({kept}, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        fake.reply("/eq/templates", FakeCloudService::raw(c.reply));
        Captured<CloudResult<O>> got;
        // The revision sent is not used to fill gaps in the reply: the first row has no "rev", and
        // its outcome holds an empty string, not "r0".
        cloud.fetchEqTemplates(QString("r0"), got.callback());
        const auto result = waitFor(got);
        if (c.outcome) {
            ASSERT_TRUE(result.ok());
            EXPECT_TRUE(result.value() == *c.outcome);
        } else {
            ASSERT_FALSE(result.ok());
            // Code 0 marks a reply that arrived with a good status but could not be used. The last
            // field is an empty string and not nullopt, which matters because the whole error is
            // compared.
            EXPECT_EQ(result.error(), (CloudError{"MurvaleCloud", 0, "云端请求失败（0）", ""}));
        }
    }
}

// A band is an array whose first three items are numbers and whose fourth is a string; items after
// that are ignored. At most five bands are kept per side.
TEST(CloudParseTest, EqTemplateAndBands) {
    // A template with no kind, one valid band and one short entry on the left, no right.
    const auto t = CloudService::parseEqTemplate(
        QJsonDocument::fromJson(R"({"id":"x","L":[[100,1,0.7,"peak"],[200,1,0.7]]})").object());
    EXPECT_EQ(t.id, "x");
    EXPECT_EQ(t.name, "");
    EXPECT_EQ(t.kind, "hp");
    // The three-item entry is dropped alone and the valid band before it stays.
    EXPECT_EQ(t.L, QList<Band>({{100, 1, 0.7, "peak"}}));
    EXPECT_TRUE(t.R.isEmpty());
    // Any string is taken as the kind just as it was sent; only a missing or wrongly typed one
    // falls back to "hp".
    EXPECT_EQ(CloudService::parseEqTemplate(QJsonObject{{"kind", "spk"}}).kind, "spk");
    EXPECT_EQ(CloudService::parseEqTemplate(QJsonObject{{"kind", 2}}).kind, "hp");

    // The list sits under "v" so that {} can stand for a field that is not there, which
    // parseEqBands receives as an undefined value.
    auto bands = [](const char* json) {
        return CloudService::parseEqBands(QJsonDocument::fromJson(json).object().value("v"));
    };
    const Band v1{1, 0, 1, "a"}, v2{2, 0, 1, "b"}, v3{3, 0, 1, "c"}, v4{4, 0, 1, "d"},
        v5{5, 0, 1, "e"};
    struct Case {
        const char* json;
        QList<Band> expected;
    };
    // An entry that is no array, such as {"f":2}, empties the whole list, while a malformed array
    // is skipped by itself. In the long mixed row the four entries with a 9 are skipped, the bands
    // 1 to 5 fill the result and 6 is cut off. In the last row true and false are read as 1 and 0.
    const QList<Case> cases = {
        {R"({})", {}},
        {R"({"v":"bands"})", {}},
        {R"({"v":[[1,0,1,"a"],{"f":2}]})", {}},
        {R"({"v":[[1,0,1,"a"],[2,0,1,"b"],[3,0,1,"c"],[4,0,1,"d"],[5,0,1,"e"],[6,0,1,"f"],
                  [7,0,1,"g"]]})",
         {v1, v2, v3, v4, v5}},
        // Skipped entries do not count toward the five.
        {R"({"v":[[9,0,1,2],[1,0,1,"a"],[9,0],["9",0,1,"x"],[2,0,1,"b"],[9,null,1,"x"],
                  [3,0,1,"c"],[4,0,1,"d"],[5,0,1,"e"],[6,0,1,"f"]]})",
         {v1, v2, v3, v4, v5}},
        {R"({"v":[[true,false,1,"a","ignored",7]]})", {{1, 0, 1, "a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(bands(c.json), c.expected);
    }
}

TEST_F(CloudTest, IntroJobStartAndPollWithTheFakeJobProtocol) {
    fake.enableIntroJobs();
    const QJsonObject payload{{"text", "第一段\n第二段"}, {"source", "ai"}};
    // Each poll takes the next queued reply, so the first one sees a running job and the second a
    // finished one.
    fake.queueIntroJob({FakeCloudService::jobRunning("第一"), FakeCloudService::jobDone(payload)});

    Captured<CloudResult<QString>> job;
    cloud.postIntroJob("A", "B", "", false, job.callback());
    const auto started = waitFor(job);
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.value(), "job-1");
    // Has to be read before the polls below, since they use the same path and would replace it as
    // the last request.
    const CloudRequest post = fake.last("/intro/job");
    EXPECT_EQ(post.json(), parse(R"({"artist":"A","album":"B","year":""})"));

    Captured<CloudResult<QJsonObject>> first, second;
    cloud.getIntroJob("job-1", first.callback());
    // Without this wait the second poll could arrive first and take the running reply. Waiting on
    // the same capture again further down just returns the kept result.
    waitFor(first);
    cloud.getIntroJob("job-1", second.callback());
    const auto p1 = waitFor(first);
    const auto p2 = waitFor(second);
    ASSERT_TRUE(p1.ok());
    ASSERT_TRUE(p2.ok());
    // A poll hands back the service's object as it is, so reading "state", "partial" and "payload"
    // is left to the caller.
    EXPECT_EQ(p1.value().value("partial").toString(), "第一");
    EXPECT_EQ(p2.value().value("state").toString(), "done");
    EXPECT_EQ(p2.value().value("payload").toObject(), payload);
    EXPECT_EQ(fake.last("/intro/job").queryItems,
              (QList<std::pair<QString, QString>>{{"id", "job-1"}}));
    // Two calls made exactly two polls, so getIntroJob neither repeats a request nor polls on by
    // itself.
    EXPECT_EQ(fake.introJobs().value(0).polls, 2);

    // A lost job is refused with the service's code.
    fake.forgetIntroJob("job-1");
    Captured<CloudResult<QJsonObject>> lost;
    cloud.getIntroJob("job-1", lost.callback());
    const auto l = waitFor(lost);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().code, 404);
    EXPECT_EQ(l.error().cloudCode, std::optional<QString>("job_not_found"));

    // A trusted album says so; other keys stay as they are.
    Captured<CloudResult<QString>> trusted;
    cloud.postIntroJob("A", "B", "1999", true, trusted.callback());
    ASSERT_TRUE(waitFor(trusted).ok());
    EXPECT_EQ(fake.last("/intro/job").json(),
              parse(R"({"artist":"A","album":"B","year":"1999","trusted":true})"));
}

// The status is good in each round, but a job without a usable id could never be polled. A
// missing, numeric or empty id therefore fails the start itself.
TEST_F(CloudTest, IntroJobWithoutAnIdentifierFailsWithCodeZero) {
    for (const char* reply : {R"({})", R"({"job":7})", R"({"job":""})"}) {
        SCOPED_TRACE(reply);
        fake.reply("POST", "/intro/job", FakeCloudService::raw(reply));
        Captured<CloudResult<QString>> got;
        cloud.postIntroJob("A", "B", "", false, got.callback());
        const auto result = waitFor(got);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), (CloudError{"MurvaleCloud", 0, "云端请求失败（0）", ""}));
    }
    // A service without jobs answers 404, which the caller needs to see as such.
    FakeCloudService plain;
    // Changing the setting is enough to move the existing client to the other service, because the
    // base address is looked up for each request.
    UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey), plain.baseUrl());
    Captured<CloudResult<QString>> none;
    cloud.postIntroJob("A", "B", "", false, none.callback());
    EXPECT_EQ(waitFor(none).error().code, 404);
}

TEST_F(CloudTest, IntroFallbackSendsItsQueryAndParsesThePayload) {
    fake.reply("/intro", FakeCloudService::raw(R"({"text":"介绍","single_para":1,
                                                   "blocked":"true","year":1999})"));
    Captured<CloudResult<IntroPayload>> plain, trusted;
    // The artist tries to smuggle in a second item. The list of exactly three items checked below
    // shows that its "&" and "=" stayed part of the value.
    cloud.fetchIntro("A&trusted=1", "B+C", "", false, plain.callback());
    const auto p = waitFor(plain);
    cloud.fetchIntro("A", "B", "1999", true, trusted.callback());
    waitFor(trusted);

    ASSERT_TRUE(p.ok());
    // "single_para" as 1 is true, "blocked" as the string "true" is false, the numeric year
    // becomes empty and the missing source becomes "ai".
    EXPECT_TRUE(p.value() == (IntroPayload{"介绍", "ai", true, false, ""}));
    const QList<CloudRequest> seen = fake.requests("/intro");
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].queryItems, (QList<std::pair<QString, QString>>{
                                      {"artist", "A&trusted=1"}, {"album", "B+C"}, {"year", ""}}));
    EXPECT_EQ(seen[1].query("trusted"), "1");
    EXPECT_EQ(seen[1].query("year"), "1999");
    EXPECT_EQ(sentRequests().back().timeout, 120);
}

// The source falls back to "ai" when it is missing or null, but any string is kept, even "none".
// The other texts fall back to empty and the flags to false.
TEST(CloudParseTest, IntroPayload) {
    using P = IntroPayload;
    const QList<std::pair<const char*, P>> cases = {
        {R"({})", P{"", "ai", false, false, ""}},
        {R"({"text":"t","source":"none","single_para":true,"blocked":1,"year":"1999"})",
         P{"t", "none", true, true, "1999"}},
        {R"({"text":5,"source":null,"single_para":"true","blocked":0})",
         P{"", "ai", false, false, ""}},
    };
    for (const auto& [json, expected] : cases) {
        SCOPED_TRACE(json);
        EXPECT_TRUE(CloudService::parseIntroPayload(QJsonDocument::fromJson(json).object()) ==
                    expected);
    }
}
