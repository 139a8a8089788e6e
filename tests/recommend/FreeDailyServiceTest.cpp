/*
 * Tests the service that fetches the album of the day, keeps it in a file and attaches a cover
 * from the cache or the catalogues. The fixture joins a fake cloud, a virtual clock and a real
 * cover service whose catalogues are a local server. A test usually chooses the cloud's reply,
 * calls open() to start the service and refresh() to let it work, then checks the request count,
 * the album, the cover and the updates. The service decides by the Shanghai date whether its album
 * is still current, so the clock's position in that day matters to several tests.
 */
#include "HistoryFixture.h"
#include "support/CatalogFakes.h"

#include "cloud/NoticeWire.h"
#include "core/AlbumKey.h"
#include "core/AppSettings.h"
#include "covers/CoverService.h"
#include "recommend/FreeDailyService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using Daily = IFreeDailyService::Daily;

QByteArray png(QColor colour) {
    return pngBytes(8, 8, colour);
}

class FreeDailyTest : public CloudHistoryTest {
protected:
    void SetUp() override {
        CloudHistoryTest::SetUp();
        // Cover lookups that miss the cache ask catalogues on loopback, which know nothing.
        qputenv("MURVALE_ITUNES_BASE", catalogue.baseUrl().toUtf8());
        qputenv("MURVALE_MUSICBRAINZ_BASE", catalogue.baseUrl().toUtf8());
        qputenv("MURVALE_COVERART_BASE", catalogue.baseUrl().toUtf8());
        // Created after the addresses above are set, so its lookups find the local server instead
        // of the real catalogues.
        covers = CoverService::create(std::make_shared<AppSettings>());
        covers->waitUntilIdle();
    }
    void TearDown() override {
        // Lets the cover lookups that miss the cache finish their pauses between requests.
        clock->advance(600);
        // The service holds a reference to the cover service, so it goes first; the cover queue is
        // then drained before its owner is released.
        daily.reset();
        covers->waitUntilIdle();
        covers.reset();
        qunsetenv("MURVALE_ITUNES_BASE");
        qunsetenv("MURVALE_MUSICBRAINZ_BASE");
        qunsetenv("MURVALE_COVERART_BASE");
        CloudHistoryTest::TearDown();
    }

    // Starts the service on the same file; a second call stands for the next start of the program.
    // The callback is attached after construction, so updates counts nothing the constructor does.
    FreeDailyService& open() {
        daily = std::make_unique<FreeDailyService>(path(), cloud, *health, *covers, settings);
        daily->onUpdated = [this] {
            ++updates;
            // Notes whether a cover was there at the moment of the update, which lets tests tell
            // an album update from a cover update.
            coverWhenUpdated.append(daily->coverImage().has_value());
        };
        return *daily;
    }
    void refresh() {
        daily->refreshIfNeeded();
        clock->settle();
    }

    static QString path() { return dataFile("freedaily.json"); }
    static QJsonObject reply(const QString& date, const QString& album,
                             const QString& text = QStringLiteral("介绍")) {
        return QJsonObject{{"date", date},
                           {"artist", "Artist"},
                           {"album", album},
                           {"year", "1970"},
                           {"text", text}};
    }
    void serve(const QJsonObject& object) {
        fake.reply("GET", "/free/today", FakeCloudService::json(object));
    }
    void failRequests() { fake.reply("GET", "/free/today", FakeCloudService::error("busy", 503)); }
    int requests() const { return fake.count("GET", "/free/today"); }
    // A cover in the cache for the album, in one colour.
    void cacheCover(const QString& album, QColor colour, const QString& metaAlbum = {}) {
        AlbumMeta meta;
        meta.artist = "Artist";
        meta.album = metaAlbum.isEmpty() ? album : metaAlbum;
        meta.year = "1970";
        covers->storeCoverData(png(colour), albumKey("Artist", album), meta);
        covers->waitUntilIdle();
        clock->settle();
    }
    std::optional<QColor> coverColour() const {
        const auto image = daily->coverImage();
        if (!image) return std::nullopt;
        // Covers are one solid colour, so a single corner pixel tells which one is shown.
        return image->pixelColor(0, 0);
    }
    static QStringList dailyKeys() {
        QStringList keys = UserDefaults::standard().stringList("dailyCoverPoolKeys");
        keys.sort();
        return keys;
    }
    // Moves the clock to the next moment the Shanghai clock shows `time`.
    void advanceToShanghai(QTime time) {
        const QTimeZone shanghai("Asia/Shanghai");
        const QDateTime now = QDateTime::fromSecsSinceEpoch(qint64(clock->now()), shanghai);
        QDateTime target(now.date(), time, shanghai);
        // A time already past or exactly now means tomorrow, so the clock moves forward in every
        // case. At 06:13, asking for 00:30 advances 18 h 17 min, while 23:50 is still the same
        // day, 17 h 37 min away.
        if (target <= now) target = target.addDays(1);
        clock->advance(double(target.toSecsSinceEpoch()) - clock->now());
    }
    static QString today() { return FreeDailyService::todayString(); }

    FakeHttpServer catalogue;
    AppSettings settings;
    std::shared_ptr<CoverService> covers;
    std::unique_ptr<FreeDailyService> daily;
    int updates = 0;
    QList<bool> coverWhenUpdated;
};

TEST_F(FreeDailyTest, FetchesKeepsAndWarmsTheCoverUnderBothSpellings) {
    cacheCover("Blue Train", Qt::blue, "Blue Train (Remastered)");
    // The reply's text has padding and a blank line; the service trims each paragraph and joins
    // them with single line breaks.
    serve(reply(today(), "Blue Train", "  第一段 \n\n\t第二段 "));
    open();
    refresh();

    const Daily expected{today(), "Artist", "Blue Train", "1970", "第一段\n第二段"};
    EXPECT_EQ(daily->today(), expected);
    EXPECT_EQ(jsonObject(readFile(path())), FreeDailyService::toJson(expected));
    EXPECT_TRUE(logLines().contains("今日好碟：Artist《Blue Train》（" + today() + "）"));
    // Once for the album, once for its cover.
    EXPECT_EQ(coverWhenUpdated, (QList<bool>{false, true}));
    EXPECT_EQ(coverColour(), QColor(Qt::blue));
    // The first key comes from the album's own name, the second from the name in the cover's
    // metadata. Both are remembered.
    EXPECT_EQ(dailyKeys(), (QStringList{"artist|blue train", "artist|blue train (remastered)"}));

    // Today's album with its cover: nothing more to do.
    refresh();
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(updates, 2);

    // The next start on the same day has the album without asking.
    open();
    EXPECT_EQ(daily->today(), expected);
    // The file holds the album but no picture, so the cover appears after the first refresh, from
    // the cache and without a cloud request.
    EXPECT_FALSE(daily->coverImage().has_value());
    refresh();
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(coverColour(), QColor(Qt::blue));
}

TEST_F(FreeDailyTest, NothingWhileRecommendationsAreOff) {
    serve(reply(today(), "Blue Train"));
    // Switched through a temporary object rather than the fixture's settings that the service was
    // given; the service must notice the change all the same.
    AppSettings().setRecommendEnabled(false);
    open();
    refresh();
    EXPECT_EQ(requests(), 0);
    AppSettings().setRecommendEnabled(true);
    refresh();
    EXPECT_EQ(requests(), 1);
    // Lets the cover lookup run through its paced requests and end with nothing.
    clock->advance(120);
    EXPECT_FALSE(daily->coverImage().has_value());
    // Held without a cover: still nothing while off.
    AppSettings().setRecommendEnabled(false);
    // The cover is now in the cache, so a refresh would pick it up if the switch were on.
    cacheCover("Blue Train", Qt::red);
    refresh();
    EXPECT_FALSE(daily->coverImage().has_value());
}

// A well-formed file with an old date is left as it is until a new album replaces it. A file that
// cannot be read as an album is moved to ".bad" with its bytes unchanged.
TEST_F(FreeDailyTest, AFileOfAnotherDayIsIgnoredAndABadOneSetAside) {
    const QByteArray yesterday = QJsonDocument(reply("2023-11-13", "Old")).toJson();
    ASSERT_TRUE(writeFile(path(), yesterday));
    open();
    EXPECT_FALSE(daily->today().has_value());
    EXPECT_EQ(readFile(path()), yesterday);
    serve(reply(today(), "New"));
    refresh();
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(daily->today()->album, "New");

    // Fields missing, a date of the wrong type, and JSON cut off in the middle. The first one
    // carries today's date, so it is refused for its missing fields and not for its age.
    const QByteArray bad[] = {R"({"date":")" + today().toUtf8() + R"(","artist":"A"})",
                              R"({"date":1,"artist":"A","album":"B","year":"","text":""})",
                              "{\"date\":\"20"};
    for (const QByteArray& content : bad) {
        SCOPED_TRACE(content.constData());
        ASSERT_TRUE(writeFile(path(), content));
        open();
        EXPECT_FALSE(daily->today().has_value());
        EXPECT_EQ(readFile(path() + ".bad"), content);
        EXPECT_FALSE(QFile::exists(path()));
    }
}

TEST_F(FreeDailyTest, FailuresBackOffUpToTwoHours) {
    // Far from Shanghai midnight, which would end the back-off.
    advanceToShanghai(QTime(0, 30));
    failRequests();
    open();
    int sent = 0;
    // The wait doubles from 600 s to 4800 s; the next doubling, 9600 s, is cut to 7200 s and stays
    // there. Together the waits last 6.5 hours, so a start at 00:30 ends at 07:00 on the same
    // Shanghai day.
    for (const double wait : {600, 1200, 2400, 4800, 7200, 7200}) {
        SCOPED_TRACE(wait);
        refresh();
        ASSERT_EQ(requests(), ++sent);
        // One second short of the wait a refresh must stay silent. The last second passes below,
        // and the refresh at the top of the next turn sends again.
        clock->advance(wait - 1);
        refresh();
        EXPECT_EQ(requests(), sent);
        clock->advance(1);
    }
    EXPECT_EQ(daily->failStreak(), 6);
    EXPECT_EQ(logLines().filter(QRegularExpression("^今日好碟拉取失败：.+")).size(), 6);
    EXPECT_FALSE(daily->today().has_value());
}

TEST_F(FreeDailyTest, ANewShanghaiDayOrAnyCloudSuccessEndsTheBackOff) {
    advanceToShanghai(QTime(23, 50));
    failRequests();
    open();
    refresh();
    // Falls within the back-off of the first failure, so nothing is sent.
    refresh();
    EXPECT_EQ(requests(), 1);
    // Midnight in Shanghai, well inside the 600 s.
    clock->advance(15 * 60);
    refresh();
    EXPECT_EQ(requests(), 2);

    // A success of another endpoint.
    clock->advance(1);
    // The second failure was a second ago, so its back-off is still running when the notice
    // succeeds.
    fake.reply("GET", "/notice", FakeCloudService::json(QJsonObject{{"text", ""}}));
    Captured<CloudResult<Notice>> notice;
    cloud.fetchNotice(notice.callback());
    clock->settle();
    ASSERT_TRUE(notice.arrived());
    ASSERT_TRUE(notice.value().ok());
    refresh();
    EXPECT_EQ(requests(), 3);
    // The third request fails as well, yet the streak is one: the success had reset the count
    // before it.
    EXPECT_EQ(daily->failStreak(), 1);
}

TEST_F(FreeDailyTest, OneRequestAtATime) {
    cacheCover("Slow", Qt::gray);
    fake.reply("GET", "/free/today",
               FakeCloudService::delayed(FakeCloudService::json(reply(today(), "Slow")), 5));
    open();
    daily->refreshIfNeeded();
    clock->settle();
    // The first reply is still 5 s away, so this call must not send a second request.
    daily->refreshIfNeeded();
    clock->advance(5);
    refresh();
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(daily->today()->album, "Slow");
}

// A reply dated another day is shown, and fetched again at every refresh: which shows what each
// new reply does to the cover.
TEST_F(FreeDailyTest, TheSameAlbumKeepsItsCoverAnotherClearsIt) {
    cacheCover("First", Qt::red);
    cacheCover("Second", Qt::green);
    serve(reply("2020-01-01", "First"));
    open();
    refresh();
    EXPECT_EQ(daily->today()->album, "First");
    EXPECT_EQ(coverColour(), QColor(Qt::red));

    refresh();
    EXPECT_EQ(requests(), 2);
    serve(reply("2020-01-01", "Second"));
    refresh();
    EXPECT_EQ(requests(), 3);
    EXPECT_EQ(coverColour(), QColor(Qt::green));
    // Album, cover; the same album again (cover kept), its cover; the next album (cleared), its
    // cover.
    EXPECT_EQ(coverWhenUpdated, (QList<bool>{false, true, true, true, false, true}));
    // A reply with another day's date still counts as a success, so the refreshes above are not
    // held back.
    EXPECT_EQ(daily->failStreak(), 0);
}

TEST_F(FreeDailyTest, ACoverForAReplacedAlbumIsDropped) {
    cacheCover("First", Qt::red);
    cacheCover("Second", Qt::green);
    cacheCover("Blocker", Qt::black);
    open();
    // Hold the cover queue, so that the first album's cover comes back after the second album.
    std::atomic<bool> release{false};
    // The callback occupies the cover queue until release is set, so covers asked for later have
    // to wait. The 10 s limit keeps a failing test from hanging.
    covers->cover("Artist", "Blocker", "1970", [&](auto, auto) {
        QElapsedTimer guard;
        guard.start();
        while (!release && guard.elapsed() < 10000)
            QThread::yieldCurrentThread();
    });
    // Handles Qt events for up to 10 s of real time and reports whether the condition held. It
    // does not wait for the cover queue, which is blocked on purpose here.
    auto pumpUntil = [](const std::function<bool()>& done) {
        QElapsedTimer guard;
        guard.start();
        while (!done() && guard.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    };
    serve(reply("2020-01-01", "First"));
    daily->refreshIfNeeded();
    ASSERT_TRUE(pumpUntil([&] { return daily->today().has_value(); }));
    serve(reply("2020-01-01", "Second"));
    daily->refreshIfNeeded();
    ASSERT_TRUE(pumpUntil([&] { return daily->today()->album == "Second"; }));
    // Both covers can now arrive, the first album's when the second is already shown.
    release = true;
    covers->waitUntilIdle();
    clock->settle();
    EXPECT_EQ(coverColour(), QColor(Qt::green));
    // Two album updates without a cover, then one with it. The red cover of the replaced album
    // causes no update of its own.
    EXPECT_EQ(coverWhenUpdated, (QList<bool>{false, false, true}));
}

TEST_F(FreeDailyTest, WithoutACoverTheNextRefreshAsksAgain) {
    serve(reply(today(), "Unknown"));
    open();
    refresh();
    clock->advance(120);
    // Taken once the first search has ended, so a larger number later means the catalogues were
    // asked again.
    const int asked = catalogue.requests().size();
    ASSERT_GT(asked, 0);
    refresh();
    clock->advance(120);
    EXPECT_GT(catalogue.requests().size(), asked);
    EXPECT_FALSE(daily->coverImage().has_value());
    // The album's arrival is the one update; two searches without a result add none.
    EXPECT_EQ(updates, 1);
    // Only the album's own key: no metadata came with a cover.
    EXPECT_EQ(dailyKeys(), QStringList{"artist|unknown"});

    cacheCover("Unknown", Qt::yellow);
    // The cover is picked up from the cache while the album stays as it was, so the cloud's
    // request count remains at one.
    refresh();
    EXPECT_EQ(coverColour(), QColor(Qt::yellow));
    EXPECT_EQ(requests(), 1);
}

} // namespace
