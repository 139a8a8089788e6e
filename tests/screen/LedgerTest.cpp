/*
 * Tests what the service sends to the display, when and in which order, as albums, covers and play
 * states change. sync() passes the player's state on, a test clock moves the time, and the fake
 * device records the requests, which the helpers turn into cover widths, playing values and paths.
 * Covers differ in size so that a width tells which one was uploaded. The last tests put a slow or
 * failing keyring in front of the service, so that music plays before the pairing is known. Times
 * in the comments below count from a test's first sync.
 */
#include "ScreenFixture.h"

#include "base/Activity.h"

#include <QBuffer>
#include <QImageReader>

#include <atomic>
#include <future>

class LedgerTest : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        pairDirectly();
        service->onSettleHoldStarted = [this](const QString& key) { holds.append(key); };
    }

    // Without a coverKey the cover counts as belonging to `key`; passing another one hands over a
    // cover of the wrong album.
    void sync(const QString& key, bool playing, const std::optional<QImage>& image = std::nullopt,
              const std::optional<QString>& coverKey = std::nullopt) {
        service->sync(key, playing, image, coverKey.value_or(key));
        clock->settle();
    }

    // The side of each cover the display received, in order.
    QList<int> coverSides() const {
        QList<int> sides;
        for (const RecordedRequest& r : device.requests("/cover")) {
            // The picture begins after the blank line that ends the part's header, found as two
            // line breaks of two bytes each. The 32 bytes cut off at the end fit the closing
            // delimiter: line break 2, dashes 2, boundary 24, dashes 2, line break 2.
            const qsizetype start = r.body.indexOf("\r\n\r\n") + 4;
            QBuffer buffer;
            buffer.setData(r.body.mid(start, r.body.size() - start - 32));
            sides.append(QImageReader(&buffer).read().width());
        }
        return sides;
    }
    // The "playing" values of the state reports, none where a report had none.
    QList<std::optional<bool>> playingReports() const {
        QList<std::optional<bool>> out;
        for (const RecordedRequest& r : device.requests("/state")) {
            const QJsonObject o = r.json();
            // A missing value must stay apart from false, since a report may carry the brightness
            // alone.
            out.append(o.contains("playing") ? std::optional(o.value("playing").toBool())
                                             : std::nullopt);
        }
        return out;
    }
    QStringList paths() const {
        QStringList out;
        for (const RecordedRequest& r : device.requests())
            out.append(r.path);
        return out;
    }

    QStringList holds;
};

TEST_F(LedgerTest, PlayStartHoldsThenSendsTheSettledCoverAndThenPlaying) {
    // k1 starts a hold at 0 and k2 a new one at 1, which ends two seconds later at 3. So nothing
    // has gone out at 2, and k1 is not sent at all.
    sync("k1", true, cover(Qt::red, 40));
    clock->advance(1);
    sync("k2", true, cover(Qt::green, 40));
    EXPECT_EQ(holds, (QStringList{"k1", "k2"}));
    clock->advance(1);
    // A corrected cover of the same album during the hold replaces the one to send.
    sync("k2", true, cover(Qt::blue, 50));
    EXPECT_EQ(holds.size(), 2);
    EXPECT_EQ(device.requests().size(), 0);

    clock->advance(1);
    EXPECT_EQ(paths(), (QStringList{"/cover", "/state"}));
    EXPECT_EQ(coverSides(), QList<int>{50});
    EXPECT_EQ(device.requests("/cover")[0].header("Content-Type"),
              "multipart/form-data; boundary=MurvaleCoverBoundary7A3F");
    EXPECT_EQ(device.requests("/state")[0].json(),
              (QJsonObject{{"brightness", 80}, {"playing", true}}));
    EXPECT_TRUE(logged().contains("[SCREEN] 开播第一拍扣留坐实（k2）"));
    EXPECT_TRUE(logged().contains("[SCREEN] 坐实到期，按当前期望推送（k2）"));
    EXPECT_TRUE(loggedContaining("[SCREEN] cover pushed ("));

    // Same album and state again: nothing new to say.
    sync("k2", true, cover(Qt::blue, 50));
    clock->advance(30);
    EXPECT_EQ(device.requests().size(), 2);
}

TEST_F(LedgerTest, PauseIsReportedAfterThreeSecondsUnlessPlaybackResumes) {
    sync("k1", true);
    clock->advance(10);
    ASSERT_EQ(playingReports(), (QList<std::optional<bool>>{true}));

    // The pause is withdrawn after two seconds, before its report is due, so the display hears of
    // neither pause nor resume. The resume starts no hold either: the list at the end has just two
    // entries.
    sync("k1", false);
    clock->advance(2);
    sync("k1", true);
    clock->advance(10);
    EXPECT_EQ(playingReports().size(), 1);

    sync("k1", false);
    clock->advance(2.9);
    EXPECT_EQ(playingReports().size(), 1);
    clock->advance(0.2);
    EXPECT_EQ(playingReports(), (QList<std::optional<bool>>{true, false}));
    // Playing again after the pause was shown starts with a hold.
    sync("k1", true);
    EXPECT_EQ(holds, (QStringList{"k1", "k1"}));
}

TEST_F(LedgerTest, NewAlbumWithoutCoverReportsPlayingFourSecondsAfterTheHold) {
    sync("k1", true);
    // Two seconds of hold and four more without a cover make 6; the checks at 5.9 and 6.1 lie on
    // either side.
    clock->advance(5.9);
    EXPECT_EQ(device.requests().size(), 0);
    clock->advance(0.2);
    EXPECT_EQ(paths(), QStringList{"/state"});
    // The cover follows when it becomes known.
    sync("k1", true, cover(Qt::red, 30));
    EXPECT_EQ(coverSides(), QList<int>{30});
}

TEST_F(LedgerTest, ACoverOfAnotherKeyCountsAsNone) {
    sync("k1", false, cover(Qt::red, 30), QStringLiteral("k0"));
    clock->advance(10);
    EXPECT_EQ(paths(), QStringList{"/state"});
    EXPECT_EQ(playingReports(), (QList<std::optional<bool>>{false}));
    // An empty album key never uploads a cover.
    sync("", true, cover(Qt::red, 30));
    clock->advance(10);
    EXPECT_EQ(device.count("/cover"), 0);
}

TEST_F(LedgerTest, CoverUploadsOfOneAlbumStartAtLeast3Point1SecondsApart) {
    sync("k1", true, cover(Qt::red, 30));
    clock->advance(2); // the first upload starts as the hold ends
    ASSERT_EQ(device.count("/cover"), 1);
    clock->advance(0.5);
    // The first upload started at 2, so the next may start at 5.1. Green arrives at 2.5 and blue
    // at 2.9; both have to wait, blue takes green's place, and at 5.2 only blue has followed.
    sync("k1", true, cover(Qt::green, 40));
    clock->advance(0.4);
    sync("k1", true, cover(Qt::blue, 50));
    clock->advance(2.1); // 3.0 s after the first started
    EXPECT_EQ(device.count("/cover"), 1);
    clock->advance(0.2);
    EXPECT_EQ(coverSides(), (QList<int>{30, 50}));
}

TEST_F(LedgerTest, ANewerCoverWaitsForTheRunningUploadAndReplacesAnOlderOneWaiting) {
    FakeReply slow = FakeReply::json("{}");
    // The reply takes five seconds, so the red upload lasts from 2 to 7. Green's hold ends at 4.1
    // and blue's at 6.2, both while it is running, and only the cover that waited last goes out
    // afterwards.
    slow.delay = 5;
    device.script("/cover", slow);
    sync("k1", true, cover(Qt::red, 30));
    clock->advance(2.1); // the upload of k1 runs until 7
    sync("k2", true, cover(Qt::green, 40));
    clock->advance(2.1); // k2's hold ends: its cover waits
    sync("k3", true, cover(Qt::blue, 50));
    clock->advance(2.1); // k3's hold ends: its cover waits instead
    EXPECT_EQ(device.count("/cover"), 1);
    clock->advance(1);
    settleUntil([&] { return device.count("/state") > 0; });
    EXPECT_EQ(coverSides(), (QList<int>{30, 50}));
    EXPECT_EQ(paths().last(), "/state");
    // One report for three albums: playing is held back until the cover of the current album is
    // up.
    EXPECT_EQ(playingReports(), (QList<std::optional<bool>>{true}));
}

TEST_F(LedgerTest, AFailedUploadIsRetriedThreeTimesFiveSecondsApart) {
    // The count of -1 keeps the failure in place for all four uploads; a count of 1, as in the
    // next test, fails a single one.
    device.script("/cover", FakeReply::json("disk full\n\x01 more", 500), -1);
    sync("k1", true, cover(Qt::red, 30));
    clock->advance(2);
    ASSERT_EQ(device.count("/cover"), 1);
    for (int retry = 1; retry <= 3; ++retry) {
        // The first try is at 2 and the retries at 7, 12 and 17. Each round checks just before the
        // five seconds are over and again when they are.
        clock->advance(4.9);
        EXPECT_EQ(device.count("/cover"), retry);
        clock->advance(0.1);
        EXPECT_EQ(device.count("/cover"), retry + 1);
        EXPECT_TRUE(
            logged().contains(QStringLiteral("[SCREEN] cover retry %1/3 for k1").arg(retry)));
    }
    clock->advance(60);
    EXPECT_EQ(device.count("/cover"), 4);
    // With the cover still failing, playing isn't reported either, not even after the last retry.
    EXPECT_EQ(device.count("/state"), 0);
    EXPECT_EQ(service->lastError(), "封面推送失败（HTTP 500）");
    // Control characters of the reply are logged as escapes, so a line break in the body can't
    // split the log entry.
    EXPECT_TRUE(logged().contains("[SCREEN] cover push failed HTTP 500 disk full\\x0a\\x01 more"));
}

TEST_F(LedgerTest, RetriesAreDroppedWhenTheAlbumOrCoverMovedOn) {
    device.script("/cover", FakeReply::withStatus(500), 1);
    sync("k1", true, cover(Qt::red, 30));
    clock->advance(3);
    ASSERT_EQ(device.count("/cover"), 1);
    // The retry of k1 would be due at 7, but the key is k2 by then, so it lapses.
    sync("k2", false);
    clock->advance(10);
    EXPECT_EQ(device.count("/cover"), 1);

    device.script("/cover", FakeReply::withStatus(500), 1);
    sync("k3", true, cover(Qt::green, 40));
    clock->advance(3);
    ASSERT_EQ(device.count("/cover"), 2);
    // Another cover of the same album went up meanwhile: the retry of the old one is dropped.
    clock->advance(1);
    // Blue may start 3.1 seconds after green did, before green's retry at five seconds. When that
    // retry comes due the cover has changed, so the 40-pixel one isn't sent twice.
    sync("k3", true, cover(Qt::blue, 50));
    clock->advance(10);
    EXPECT_EQ(coverSides(), (QList<int>{30, 40, 50}));
}

TEST_F(LedgerTest, UnpairedSyncRecordsNothingForALaterResync) {
    secrets->remove(tokenService, {});
    reread();
    // With the token known to be absent, sync starts no hold and keeps nothing, so even a forced
    // resync after pairing stays silent. In LateKeyringTest the answer is still open, and there
    // the same call is remembered.
    sync("k1", true, cover(Qt::red, 30));
    EXPECT_TRUE(holds.isEmpty());
    pairDirectly();
    service->forceFullResync(QStringLiteral("display woke"));
    clock->advance(10);
    EXPECT_EQ(device.requests().size(), 0);
}

TEST_F(LedgerTest, ARestartedDisplayGetsCoverAndStateAgain) {
    device.setUptime(500);
    service->start();
    sync("k1", true, cover(Qt::red, 30));
    clock->advance(5);
    ASSERT_EQ(device.count("/cover"), 1);
    ASSERT_EQ(device.count("/state"), 1);

    device.setUptime(3);
    // Reaches the next heartbeat, which reads uptime 3 after 500 and takes that as a restart. The
    // further five seconds leave time for both requests, which are repeated although neither cover
    // nor state changed.
    clock->advance(25);
    clock->advance(5);
    EXPECT_EQ(coverSides(), (QList<int>{30, 30}));
    EXPECT_EQ(playingReports(), (QList<std::optional<bool>>{true, true}));
    EXPECT_TRUE(
        logged().contains("[SCREEN] forcing full resync (screen rebooted (uptime 500 -> 3))"));
}

namespace {

// The store of a keyring that is slow to answer: the first lookup waits until the test lets it
// go (counted as idle meanwhile, as a call waiting on the bus is).
class LateSecretStore final : public ISecretStore {
public:
    explicit LateSecretStore(std::shared_ptr<InMemorySecretStore> inner)
        : inner_(std::move(inner)), gate_(released_.get_future().share()) {}

    Result<std::optional<QString>> lookup(const QString& service, const QString& account) override {
        // exchange() returns the old value, so just one lookup waits at the gate; later ones pass
        // straight through, even while the first is still waiting.
        if (!first_.exchange(true)) {
            Activity::IdleScope idle;
            gate_.wait();
        }
        return inner_->lookup(service, account);
    }
    Result<void> store(const QString& service, const QString& account,
                       const QString& secret) override {
        return inner_->store(service, account, secret);
    }
    Result<void> remove(const QString& service, const QString& account) override {
        return inner_->remove(service, account);
    }
    // May be called once: a second set_value() throws, which is why the tests set `released` and
    // TearDown looks at it.
    void release() { released_.set_value(); }

private:
    std::shared_ptr<InMemorySecretStore> inner_;
    std::promise<void> released_;
    std::shared_future<void> gate_;
    std::atomic<bool> first_{false};
};

// A paired display and a keyring that answers late, at the start or only at a later beat.
class LateKeyringTest : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        late = std::make_shared<LateSecretStore>(secrets);
        // Puts a service that reads through the late store in place of the current one. The token
        // goes into the inner store directly, so the gate is left for the service's own lookup.
        service = ScreenService::create(
            {late, display, browsers.factory(), std::make_shared<AppSettings>()});
        secrets->put(tokenService, {}, token);
        device.setPaired(true);
    }
    void TearDown() override {
        if (!released) late->release();
        ScreenTest::TearDown();
    }

    QList<bool> playingReports() const {
        QList<bool> out;
        for (const RecordedRequest& r : device.requests("/state"))
            if (r.json().contains("playing")) out.append(r.json().value("playing").toBool());
        return out;
    }

    std::shared_ptr<LateSecretStore> late;
    bool released = false;
};

} // namespace

TEST_F(LateKeyringTest, WhatPlaysBeforeTheKeyringAnswersIsShownOnceItHas) {
    service->start();
    clock->settle();
    service->sync("k1", true, cover(Qt::red, 30), "k1");
    clock->advance(5);
    EXPECT_EQ(device.requests().size(), 0) << "nothing goes out before the pairing is known";
    EXPECT_FALSE(service->isPaired());

    late->release();
    released = true;
    ASSERT_TRUE(settleUntil([&] { return service->isPaired(); }));
    clock->advance(5);
    EXPECT_EQ(device.count("/cover"), 1);
    EXPECT_EQ(playingReports(), QList<bool>{true});
}

TEST_F(LateKeyringTest, AKeyringThatFailedAtTheStartAndAnswersAtALaterBeat) {
    late->release();
    released = true;
    // The gate is open from the start here; the lookup itself fails. A failure is not taken as
    // unpaired: what plays is kept, and a later heartbeat asks again and finds the token.
    secrets->unavailable = true;
    service->start();
    clock->settle();
    service->sync("k1", true, cover(Qt::red, 30), "k1");
    clock->advance(10);
    EXPECT_EQ(device.requests().size(), 0);

    secrets->unavailable = false;
    clock->advance(25);
    ASSERT_TRUE(settleUntil([&] { return service->isPaired(); }));
    clock->advance(5);
    EXPECT_EQ(device.count("/cover"), 1);
    EXPECT_EQ(playingReports(), QList<bool>{true});
}
