/*
 * Checks which of two notices is shown, one fetched from the cloud and one derived from an update
 * manifest, and how often listeners are told. Both feed a single current notice, in which the
 * cloud one hides the update one until it is closed. What the user has closed and when the last
 * check took place are kept in UserDefaults, so the tests read those values next to the notice
 * itself. make() has to come before any fetch, and the virtual clock decides when a check is due.
 */
#include "CloudTestFixture.h"

#include "cloud/AppUpdateWire.h"
#include "cloud/NoticeService.h"
#include "support/VirtualClock.h"

namespace {

using F = FakeCloudService;

class NoticeServiceTest : public CloudTest {
protected:
    void SetUp() override { clock = VirtualClock::install(start); }
    void TearDown() override {
        clock->settle();
        VirtualClock::uninstall();
    }

    // The counter is attached after creation and is not reset, so a second make() in a test goes
    // on counting from the first.
    NoticeService& make() {
        notices = NoticeService::create(cloud);
        notices->onChanged = [this] { ++changes; };
        return *notices;
    }

    // Fetches with the service answering `notice`.
    void fetch(const QJsonObject& notice) {
        // The reply is set before refresh() sends the request, and settling lets the answer be
        // handled before the caller looks. refresh() fetches however recent the last check is, so
        // tests can call this repeatedly without moving the clock.
        fake.reply("/notice", F::json(notice));
        notices->refresh();
        clock->settle();
    }

    QString shownText() const {
        const auto current = notices->current();
        return current ? current->text : QStringLiteral("<none>");
    }

    static QJsonObject notice(const QString& text, double ts, const QString& url = {}) {
        return {{"text", text}, {"url", url}, {"ts", ts}};
    }

    static AppUpdate manifest(const QString& version, const QString& note = {},
                              const QString& level = QStringLiteral("major")) {
        AppUpdate update;
        update.version = version;
        update.level = level;
        update.note = note;
        return update;
    }

    double defaultsDouble(const char* key) const {
        return UserDefaults::standard().doubleValue(QLatin1String(key));
    }

    const double start = 1700000000.0;
    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<NoticeService> notices;
    int changes = 0;
};

// Creating the service for the first time records the current time as the read mark, and a notice
// must be strictly newer to be shown: one stamped exactly at `start` is not, one a second later
// is. Showing a notice leaves the mark alone.
TEST_F(NoticeServiceTest, FreshInstallationShowsOnlyNoticesNewerThanItsFirstStart) {
    make();
    EXPECT_EQ(defaultsDouble(NoticeService::readTsKey), start);

    for (const double ts : {start - 60, start}) {
        fetch(notice("旧消息", ts));
        EXPECT_EQ(shownText(), "<none>");
    }
    EXPECT_EQ(changes, 0);

    fetch(notice("新消息", start + 1, "https://murvale.app/news"));
    EXPECT_EQ(shownText(), "新消息");
    EXPECT_EQ(notices->current()->url, "https://murvale.app/news");
    EXPECT_FALSE(notices->showingUpdate());
    EXPECT_EQ(changes, 1);

    // A later start keeps the first one's mark.
    clock->advance(100);
    make();
    EXPECT_EQ(defaultsDouble(NoticeService::readTsKey), start);
}

// The text is compared as received, so a trailing space makes it a new one, although a text of
// nothing but white space counts as no notice.
TEST_F(NoticeServiceTest, OnlyANewTextOrTimeStampCountsAsAChange) {
    make();
    fetch(notice("消息", start + 1, "https://a.example/"));
    fetch(notice("消息", start + 1, "https://a.example/"));
    EXPECT_EQ(changes, 1);

    // A new link alone is taken over quietly.
    fetch(notice("消息", start + 1, "https://b.example/"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(notices->current()->url, "https://b.example/");

    fetch(notice("消息", start + 2));
    EXPECT_EQ(changes, 2);
    fetch(notice("消息 ", start + 2));
    EXPECT_EQ(changes, 3);

    // A blank notice is none: it clears the one held, once.
    fetch(notice(" \n\t", start + 3));
    EXPECT_EQ(shownText(), "<none>");
    EXPECT_EQ(changes, 4);
    fetch(notice("", start + 4));
    EXPECT_EQ(changes, 4);
}

TEST_F(NoticeServiceTest, ClosingTheCloudNoticeRevealsTheUpdateNotice) {
    make();
    fetch(notice("云端消息", start + 5));
    ASSERT_EQ(changes, 1);

    // Hidden behind the cloud notice, the update notice calls nothing.
    notices->syncUpdateNotice(manifest("2.0", "X"));
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(notices->showingUpdate());

    // Closing a cloud notice moves the read mark to that notice's own time stamp, here start + 5,
    // and not to the current time. The same notice fetched again is then no longer newer than the
    // mark and stays hidden.
    notices->dismissCurrent();
    EXPECT_EQ(defaultsDouble(NoticeService::readTsKey), start + 5);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(shownText(), "新版本 2.0：X");
    EXPECT_EQ(notices->current()->url, "");
    EXPECT_EQ(notices->current()->ts, 0);
    EXPECT_TRUE(notices->showingUpdate());

    // The closed cloud notice stays closed.
    fetch(notice("云端消息", start + 5));
    EXPECT_EQ(shownText(), "新版本 2.0：X");
    EXPECT_EQ(changes, 2);

    // Closing an update notice remembers its version instead of a time. With nothing left to show,
    // a further call changes nothing and tells nobody.
    notices->dismissCurrent();
    EXPECT_EQ(UserDefaults::standard().string(NoticeService::dismissedVersionKey), "2.0");
    EXPECT_EQ(shownText(), "<none>");
    EXPECT_EQ(changes, 3);
    notices->dismissCurrent();
    EXPECT_EQ(changes, 3);
}

// The steps build on each other and `changes` is a running total, so their order matters. Only a
// differing text is reported: dropping the note changes the text and counts, the same manifest
// again does not. The level is compared with its case, so "Major" removes the notice.
TEST_F(NoticeServiceTest, UpdateNoticeFollowsTheManifests) {
    UserDefaults::standard().setString(NoticeService::dismissedVersionKey, "2.0");
    make();
    const struct {
        const char* name;
        std::optional<AppUpdate> manifest;
        QString shown;
        int changes;
    } steps[] = {
        {"dismissed version", manifest("2.0", "X"), "<none>", 0},
        {"newer version", manifest("2.1", "修复"), "新版本 2.1：修复", 1},
        {"same again", manifest("2.1", "修复"), "新版本 2.1：修复", 1},
        {"empty note", manifest("2.1"), "新版本 2.1", 2},
        {"not major", manifest("2.2", "X", "Major"), "<none>", 3},
        {"major again", manifest("2.2"), "新版本 2.2", 4},
        {"up to date", std::nullopt, "<none>", 5},
        {"still up to date", std::nullopt, "<none>", 5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        notices->syncUpdateNotice(step.manifest);
        EXPECT_EQ(shownText(), step.shown);
        EXPECT_EQ(changes, step.changes);
    }
}

TEST_F(NoticeServiceTest, FailedFetchIsCheckedAgainAnHourLaterAndKeepsTheNotice) {
    make();
    fetch(notice("消息", start + 1));
    EXPECT_EQ(defaultsDouble(NoticeService::lastCheckTsKey), start);
    // Not stale yet: nothing goes out.
    notices->refreshIfStale();
    clock->settle();
    EXPECT_EQ(fake.count("/notice"), 1);

    clock->advance(36000);
    fake.reply("/notice", F::html(500));
    notices->refresh();
    clock->settle();
    const double failedAt = start + 36000;
    // After a failure the check time is set back so that only an hour is missing from a full day:
    // 86400 - 82800 = 3600. At 3599 seconds the age is 86399 and nothing is sent; one second later
    // it reaches 86400 and the third request goes out.
    EXPECT_EQ(defaultsDouble(NoticeService::lastCheckTsKey), failedAt - 82800);
    EXPECT_EQ(shownText(), "消息");
    EXPECT_EQ(changes, 1);

    clock->advance(3599);
    notices->refreshIfStale();
    clock->settle();
    EXPECT_EQ(fake.count("/notice"), 2);
    clock->advance(1);
    notices->refreshIfStale();
    clock->settle();
    EXPECT_EQ(fake.count("/notice"), 3);
}

TEST_F(NoticeServiceTest, SecondRefreshDuringAFetchDoesNothing) {
    make();
    // The delay of 5 seconds keeps the first fetch open while the second refresh comes at 2
    // seconds. The recorded check time stays at `start`, so it marks the beginning of the fetch
    // and the ignored call does not move it.
    fake.reply("/notice", F::delayed(F::json(notice("消息", start + 1)), 5));
    notices->refresh();
    clock->advance(2);
    notices->refresh();
    clock->advance(10);

    EXPECT_EQ(fake.count("/notice"), 1);
    EXPECT_EQ(defaultsDouble(NoticeService::lastCheckTsKey), start);
    EXPECT_EQ(shownText(), "消息");

    // Once it ended, the next refresh fetches again.
    notices->refresh();
    clock->settle();
    EXPECT_EQ(fake.count("/notice"), 2);
}

} // namespace
