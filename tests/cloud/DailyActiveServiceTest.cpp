/*
 * Checks when the daily ping goes out, by moving a virtual clock and counting the POSTs that reach
 * the fake. make() installs the clock and creates the service on the fixture's client and health
 * object, and tick() then asks for a report and lets the due work finish. The outcome shows in two
 * places: the ping count, and the day stored in the defaults once a ping is acknowledged.
 */
#include "CloudTestFixture.h"

#include "cloud/DailyActiveService.h"
#include "support/VirtualClock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>

#include <limits>

namespace {

using F = FakeCloudService;

// Seconds since 1970 of a wall time in Shanghai.
double shanghai(int year, int month, int day, int hour, int minute, int second) {
    return double(
        QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone("Asia/Shanghai"))
            .toSecsSinceEpoch());
}

class DailyActiveTest : public CloudTest {
protected:
    void TearDown() override {
        if (clock) clock->settle();
        VirtualClock::uninstall();
    }

    DailyActiveService& make(double startAt) {
        // The clock goes in before the service exists, so creation already runs on virtual time.
        clock = VirtualClock::install(startAt);
        service = DailyActiveService::create(cloud, health);
        return *service;
    }

    // One call, and whatever it sends answered.
    void tick() {
        service->reportIfNeeded();
        clock->settle();
    }

    int pings() const { return fake.count("POST", "/active"); }
    QString storedDay() const {
        return UserDefaults::standard().string(DailyActiveService::lastDayKey);
    }

    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<DailyActiveService> service;
};

TEST(DailyActiveDay, IsCountedInShanghai) {
    // This is 15:59:59 UTC, so a day counted in UTC would not change with the one-second step.
    auto clock = VirtualClock::install(shanghai(2024, 5, 1, 23, 59, 59));
    EXPECT_EQ(DailyActiveService::todayString(), "2024-05-01");
    clock->advance(1);
    EXPECT_EQ(DailyActiveService::todayString(), "2024-05-02");
    VirtualClock::uninstall();
}

TEST(DailyActiveBackoff, DoublesFrom600UpTo7200) {
    // The wait is 600 s doubled for each further failure: a streak of 4 gives 4800, and 5 would
    // give 9600 but is capped at 7200. The last two streaks check that the doubling does not
    // overflow.
    const struct {
        qint64 streak;
        double seconds;
    } cases[] = {{1, 600},  {2, 1200}, {3, 2400},  {4, 4800},
                 {5, 7200}, {6, 7200}, {64, 7200}, {std::numeric_limits<qint64>::max(), 7200}};
    for (const auto& c : cases)
        EXPECT_EQ(DailyActiveService::backoffSeconds(c.streak), c.seconds) << c.streak;
}

TEST_F(DailyActiveTest, OnePingADayAndNoneWhileOneIsOnItsWay) {
    const QString savedVersion = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion("3.1.4");
    make(shanghai(2024, 5, 1, 9, 0, 0));
    fake.reply("/active", F::delayed(F::json({{"ok", true}}), 5));

    tick();
    // One second in, with the reply due after five, so the second call must find a ping under way
    // and send nothing.
    clock->advance(1);
    tick();
    EXPECT_EQ(pings(), 1);
    EXPECT_TRUE(storedDay().isNull());

    clock->advance(5);
    EXPECT_EQ(storedDay(), "2024-05-01");
    EXPECT_TRUE(home.systemLog().contains("日活上报完成（2024-05-01）"));
    EXPECT_EQ(fake.last("/active").json(), (QJsonObject{{"version", "3.1.4"}}));

    clock->advance(3600);
    tick();
    EXPECT_EQ(pings(), 1);

    // The next day pings again, with whatever version the program has.
    QCoreApplication::setApplicationVersion("");
    clock->advance(86400);
    tick();
    EXPECT_EQ(pings(), 2);
    // An empty version is sent as an empty string, not left out.
    EXPECT_EQ(fake.last("/active").json(), (QJsonObject{{"version", ""}}));
    QCoreApplication::setApplicationVersion(savedVersion);
}

TEST_F(DailyActiveTest, FailuresBackOffUntilAnotherRequestSucceeds) {
    make(shanghai(2024, 5, 1, 9, 0, 0));
    fake.reply("/active", F::html(503));
    // Round one pings at once, then again after 600 s. The first tick of round two falls at that
    // same moment and sends nothing, so the third ping comes 1200 s later.
    for (const double wait : {600.0, 1200.0}) {
        tick();
        const int sent = pings();
        clock->advance(wait - 1);
        tick();
        EXPECT_EQ(pings(), sent) << wait;
        clock->advance(1);
        tick();
        EXPECT_EQ(pings(), sent + 1) << wait;
    }
    // Three failures in a row: nothing for 2400 s...
    clock->advance(2399);
    tick();
    EXPECT_EQ(pings(), 3);

    // ...unless the web service answered another request meanwhile.
    health->noteSuccess();
    fake.reply("/active", F::json({{"ok", true}}));
    tick();
    EXPECT_EQ(pings(), 4);
    EXPECT_EQ(storedDay(), "2024-05-01");
}

TEST_F(DailyActiveTest, ReplyWithoutAcknowledgementCountsAsAFailure) {
    make(shanghai(2024, 5, 1, 9, 0, 0));
    // The string "true" is not the boolean true, so nothing is stored and the 600 s wait applies;
    // 599 s is still inside it.
    fake.reply("/active", F::json({{"ok", "true"}}));
    tick();
    clock->advance(599);
    tick();
    EXPECT_EQ(pings(), 1);
    EXPECT_TRUE(storedDay().isNull());
}

TEST_F(DailyActiveTest, NewShanghaiDayEndsTheBackOff) {
    // A failure at 23:55:00 would hold pings back until 00:05:00 if the date did not matter.
    make(shanghai(2024, 5, 1, 23, 55, 0));
    fake.reply("/active", F::html(500));
    tick();
    clock->advance(299); // 23:59:59
    tick();
    EXPECT_EQ(pings(), 1);

    fake.reply("/active", F::json({{"ok", true}}));
    clock->advance(31); // 00:00:30, well inside the 600 s back-off
    tick();
    EXPECT_EQ(pings(), 2);
    EXPECT_EQ(storedDay(), "2024-05-02");
}

TEST_F(DailyActiveTest, PingAcrossMidnightStoresTheDayItWasSentFor) {
    make(shanghai(2024, 5, 1, 23, 59, 50));
    fake.reply("/active", F::delayed(F::json({{"ok", true}}), 20));
    service->reportIfNeeded();
    // Sent at 23:59:50 and answered at 00:00:10. Storing the day of arrival would mark 2 May as
    // done, and the tick below would send nothing.
    clock->advance(21);
    EXPECT_EQ(storedDay(), "2024-05-01");

    tick();
    EXPECT_EQ(pings(), 2);
    clock->advance(21);
    EXPECT_EQ(storedDay(), "2024-05-02");
}

} // namespace
