/*
 * Drives the update service through checks and downloads against a fake server in virtual time,
 * after a first test of plain version comparison. A check fetches a manifest and ends in
 * `available`, `latest` or `failed`; a download then fetches the package named by the manifest
 * that was kept and verifies it. The tests compare states, the order of events, log lines, stored
 * settings and request counts. Counts and the kept manifest build up within a test, so moving or
 * adding a step changes the numbers expected further down.
 */
#include "UpdateFixture.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

TEST(UpdateVersions, NormalisationAndOrder) {
    struct Normal {
        const char* text;
        const char* normal;
    };
    // White space is trimmed before the prefix is looked at, and just one leading v goes: "vv1"
    // becomes "v1". A lone "v" stays as it is.
    for (const Normal& c : {Normal{" v1.2 \n", "1.2"}, Normal{"V2", "2"}, Normal{"v", "v"},
                            Normal{"", ""}, Normal{"1.3", "1.3"}, Normal{"vv1", "v1"}}) {
        EXPECT_EQ(UpdateService::normalizedVersion(c.text), c.normal) << c.text;
    }
    struct Order {
        const char* a;
        const char* b;
        bool newer;
    };
    // Parts compare as numbers, so 1.10 beats 1.9 because 10 > 9. Absent parts count 0, which
    // makes 1.2 and 1.2.0 equal, and equal is not newer. Empty parts are dropped: "1..2" reads as
    // 1.2 and beats 1.1.
    for (const Order& c : {
             Order{"1.10", "1.9", true},
             Order{"1.9", "1.10", false},
             Order{"v2.0", "2", false},
             Order{"2", "v2.0", false},
             Order{"1.2.1", "1.2", true},
             Order{"1.2", "1.2.0", false},
             Order{"1.2-beta", "1.1", false}, // "2-beta" counts 0: reads as 1.0
             Order{"1.1", "1.2-beta", true},
             Order{"1..2", "1.1", true},
             Order{"+3", "2", true},
             Order{"-1", "0", false},
             Order{"99999999999999999999", "1", false}, // out of range counts 0
             Order{"1.3", "", true},
             Order{" 1.3", "v1.3", false},
         }) {
        EXPECT_EQ(UpdateService::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    }
}

TEST_F(UpdateServiceTest, CheckFindsANewerPackageAndTellsTheNoticeAfterTheState) {
    publish("zip bytes");
    EXPECT_EQ(check(), State::of(Phase::available));
    // The whole list is compared, so an extra state change or a notice sent too early fails as
    // well.
    EXPECT_EQ(events, (QStringList{"state checking", "state available", "notice 1.3"}));
    EXPECT_FALSE(service->failureWasCheck());
    ASSERT_TRUE(service->manifest());
    EXPECT_EQ(service->manifest()->zipURL, server.url("/pkg.zip").toString());
    // "zip bytes" is nine characters long; `publish` takes the size from the body.
    EXPECT_EQ(service->manifest()->size, 9);
    // Virtual time stands still during the check, so the stored time can be compared with the
    // present one.
    EXPECT_DOUBLE_EQ(defaults().doubleValue(UpdateService::lastCheckKey), Clock::now());
    EXPECT_TRUE(logLines().contains("自动更新：开始检查更新"));
    EXPECT_TRUE(logLines().contains("自动更新：检查完成，有新版 1.3"));

    // Nothing newer, or newer without a package address: the latest, and the notice is cleared.
    const QList<std::pair<QJsonObject, QStringList>> cases = {
        {{{"version", "v1.2.0"}}, {}}, {{{"zip_url", ""}}, {}}, {{}, {"zip_url"}}};
    // The first case announces v1.2.0, which equals the running 1.2. The other two stay at 1.3 but
    // have an empty or absent `zip_url`.
    for (const auto& [changes, removed] : cases) {
        events.clear();
        publish("zip bytes", changes, removed);
        EXPECT_EQ(check(), State::of(Phase::latest));
        EXPECT_EQ(events, (QStringList{"state checking", "state latest", "notice none"}));
    }
    EXPECT_TRUE(logLines().contains("自动更新：检查完成，已是最新版"));
}

TEST_F(UpdateServiceTest, TheWebServiceAnswersUnlessATestManifestAddressIsSet) {
    // Version 2.0 differs from the 1.3 that `publish` announces, so the version alone shows which
    // source answered.
    QJsonObject cloudManifest{{"version", "2.0"}, {"zip_url", "http://127.0.0.1:1/a.zip"}};
    server.route("/app-update",
                 FakeReply::json(QJsonDocument(cloudManifest).toJson(QJsonDocument::Compact)));
    publish("zip bytes");
    // An address that cannot be used counts as none set, and the check goes to the web service.
    for (const char* address : {"", "not an address", "://nothing"}) {
        defaults().setString(UpdateService::manifestURLKey, address);
        EXPECT_EQ(check(), State::of(Phase::available)) << address;
        EXPECT_EQ(service->manifest()->version, "2.0") << address;
    }
    defaults().remove(UpdateService::manifestURLKey);
    check();
    // Three rounds with unusable addresses and one with the key removed make four requests.
    EXPECT_EQ(server.count("/app-update"), 4);
    EXPECT_EQ(server.count("/manifest"), 0);

    defaults().setString(UpdateService::manifestURLKey, server.url("/manifest").toString());
    check();
    EXPECT_EQ(service->manifest()->version, "1.3");
    EXPECT_EQ(server.count("/manifest"), 1);
}

TEST_F(UpdateServiceTest, AFailedCheckKeepsTheManifestAndTheTimeOfTheLastGoodOne) {
    // With no manifest kept, there is nothing to download.
    server.route("/manifest", FakeReply::json("[1, 2]", 500));
    EXPECT_EQ(check(), State::failed("检查更新失败，请稍后再试"));
    EXPECT_TRUE(service->failureWasCheck());
    // The state shows one general message, while the log names the cause: the reply is a JSON
    // array, not a manifest object.
    EXPECT_TRUE(logLines().contains("自动更新：检查失败 测试清单解析失败"));
    // The state is unchanged, still the failure of the check and not one of a download.
    EXPECT_EQ(download(), State::failed("检查更新失败，请稍后再试"));
    EXPECT_FALSE(defaults().hasStoredValue(UpdateService::lastCheckKey));
    // Never checked: the timer's next tick tries again.
    EXPECT_DOUBLE_EQ(service->nextStaleCheckAt(), Clock::now());

    // This has to be a real package, because the download at the end of the test must pass
    // verification and unpacking.
    publish(makeZip(murvaleTree("1.3")));
    check();
    const double checkedAt = Clock::now();
    // Time moves on so that a failed check that wrongly stored its own time would show up as 100 s
    // later.
    clock->advance(100);
    FakeReply dropped;
    dropped.drop = true;
    server.route("/manifest", dropped);
    EXPECT_EQ(check(), State::failed("检查更新失败，请稍后再试"));
    EXPECT_DOUBLE_EQ(defaults().doubleValue(UpdateService::lastCheckKey), checkedAt);
    // A day after the last good check.
    EXPECT_DOUBLE_EQ(service->nextStaleCheckAt(), checkedAt + 86400);
    ASSERT_TRUE(service->manifest());

    // From `failed`, the kept manifest's package downloads.
    EXPECT_EQ(download(), State::of(Phase::downloaded));
    // A good download does not reset this flag; it still tells of the earlier failed check.
    EXPECT_TRUE(service->failureWasCheck());
}

TEST_F(UpdateServiceTest, ChecksRunOnlyFromRestingStates) {
    publish("zip bytes");
    check();
    ASSERT_EQ(service->state().phase, Phase::available);
    // Without force, a check from `available` sends nothing and the count stays at 1; with force
    // it asks again.
    EXPECT_EQ(check(false).phase, Phase::available);
    EXPECT_EQ(server.count("/manifest"), 1);
    EXPECT_EQ(check(true).phase, Phase::available);
    EXPECT_EQ(server.count("/manifest"), 2);

    // One check at a time.
    service->check(true);
    // The second call comes before the first has settled and adds no request: the count goes from
    // 2 to 3.
    service->check(true);
    clock->settle();
    EXPECT_EQ(server.count("/manifest"), 3);

    // Not while a download runs; the download itself gives up after 60 s without data.
    FakeReply hang;
    hang.hang = true;
    server.route("/pkg.zip", hang);
    // Settling returns although the reply hangs, because the download is then waiting for virtual
    // time to pass.
    EXPECT_EQ(download(), State::downloading(0));
    EXPECT_EQ(check(true), State::downloading(0));
    EXPECT_EQ(server.count("/manifest"), 3);
    // 59.9 s is still inside the limit; the next 0.1 s reaches 60 and ends the download.
    clock->advance(59.9);
    EXPECT_EQ(service->state(), State::downloading(0));
    clock->advance(0.1);
    EXPECT_EQ(service->state(), State::failed("下载失败：请求超时。"));
    EXPECT_FALSE(QFileInfo::exists(UpdateService::downloadedPath()));

    // Not once a package waits to be installed.
    publish(makeZip(murvaleTree("1.3")));
    EXPECT_EQ(check(true), State::of(Phase::available));
    EXPECT_EQ(download(), State::of(Phase::downloaded));
    EXPECT_EQ(check(true), State::of(Phase::downloaded));
    // The fourth request came from the forced check after the failed download. The check made in
    // `downloaded` sent none.
    EXPECT_EQ(server.count("/manifest"), 4);
}

TEST_F(UpdateServiceTest, StaleChecksWaitAnHourOnThePopoverAndADayOnTheTimer) {
    publish("zip bytes");
    // The first launch has no time stored: the first of either checks.
    service->checkIfStale();
    clock->settle();
    EXPECT_EQ(server.count("/manifest"), 1);

    struct Case {
        double age;
        bool popover, timer;
    };
    // Both limits include their own second: 3600 is old enough for the popover and 86400 for the
    // timer, while one second less is not.
    for (const Case& c : {Case{3599, false, false}, Case{3600, true, false},
                          Case{86399, true, false}, Case{86400, true, true}}) {
        // A new service is in its first state. The one from the last round may be in `available`,
        // where a check without force sends nothing.
        auto fresh = makeService();
        std::swap(service, fresh);
        defaults().setDouble(UpdateService::lastCheckKey, Clock::now() - c.age);
        server.clearRequests();
        service->checkOnPopoverOpen();
        clock->settle();
        EXPECT_EQ(server.count("/manifest"), c.popover ? 1 : 0) << c.age;
        // A popover check that succeeded has stored the present time, so the age is set back
        // before the timer check is tried.
        defaults().setDouble(UpdateService::lastCheckKey, Clock::now() - c.age);
        auto again = makeService();
        std::swap(service, again);
        service->checkIfStale();
        clock->settle();
        // Requests are cleared once per round, so this is the sum of both checks: 1 + 0 at 3600 s
        // and 1 + 1 at 86400 s.
        EXPECT_EQ(server.count("/manifest"), (c.popover ? 1 : 0) + (c.timer ? 1 : 0)) << c.age;
    }
}

TEST_F(UpdateServiceTest, ProgressChangesTheStateOncePerWholePercent) {
    FakeReply stream;
    stream.streamBytes = 8 * 1024 * 1024;
    publish("announced elsewhere");
    // Replaces the package alone; the manifest still carries the digest of the text published
    // above, so the streamed bytes cannot match it.
    server.route("/pkg.zip", stream);
    check();
    // Drops the states of the check, so the first one recorded is the start of the download.
    states.clear();
    download();

    ASSERT_GE(states.size(), 3);
    EXPECT_EQ(states.first(), State::downloading(0));
    qint64 lastPct = -1;
    double lastFraction = -1;
    int progressed = 0;
    for (const State& s : states) {
        // Leaves out the opening downloading(0) and the closing failure; what remains are the
        // progress steps.
        if (s.phase != Phase::downloading || s == states.first()) continue;
        ++progressed;
        const auto pct = qint64(s.fraction * 100);
        // Along with the rising fraction this means that a whole percent is not shown twice: 0.421
        // and 0.428 are both 42, so just one of them may appear.
        EXPECT_NE(pct, lastPct);
        EXPECT_GT(s.fraction, lastFraction);
        EXPECT_LE(s.fraction, 1.0);
        lastPct = pct;
        lastFraction = s.fraction;
    }
    // The whole percents from 0 to 100 are 101 values.
    EXPECT_LE(progressed, 101);
    EXPECT_EQ(lastPct, 100);
    // What was streamed is no package: it fails its digest.
    EXPECT_EQ(service->state(), State::failed("更新包校验不通过（SHA-256 对不上），已拒绝安装"));

    // Without a length, every progress step shows -1.
    stream.announceLength = false;
    server.route("/pkg.zip", stream);
    states.clear();
    // Starts from `failed`, which is allowed because the manifest is still kept.
    download();
    int unknown = 0;
    for (const State& s : states)
        if (s == State::downloading(-1)) ++unknown;
    EXPECT_GT(unknown, 1);
    EXPECT_EQ(states.size(), unknown + 2); // downloading(0) first, the verdict last
}

TEST_F(UpdateServiceTest, ABodyThatIsNoPackageFailsItsDigestAndTransportErrorsAreNamed) {
    publish(makeZip(murvaleTree("1.3")));
    check();
    // The 404 status does not end the download by itself; the error page is taken as the body and
    // its digest does not match.
    server.route("/pkg.zip", FakeReply::json("<html>not found</html>", 404));
    EXPECT_EQ(download(), State::failed("更新包校验不通过（SHA-256 对不上），已拒绝安装"));

    FakeReply dropped;
    dropped.drop = true;
    server.route("/pkg.zip", dropped);
    EXPECT_EQ(download(), State::failed("下载失败：网络连接已中断。"));
}
