/*
 * Tests the rules by which IntroOrchestrator asks for an album's introduction, shows it while it
 * streams, and retries, waits or gives up. The service is a fake that only records requests; a
 * test plays its part by calling partial() and complete() on the latest one. The fake host decides
 * which album is displayed and whether the popover is open, and counts refreshes. State is carried
 * in the slot (introForKey, introText), the request in flight, and the back-off. Time is virtual,
 * so limits can be checked to the second. Only the error reports use the real CloudService,
 * against a local fake server.
 */
#include "app/IntroOrchestrator.h"
#include "base/UserDefaults.h"
#include "cloud/CloudService.h"
#include "cloud/NetHealth.h"
#include "core/AlbumKey.h"
#include "support/FakeCloudService.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"
#include "support/app/FakeIntroHost.h"
#include "support/cloud/FakeIntroService.h"

#include <gtest/gtest.h>

namespace {

RecItem recommendation(const QString& artist = QStringLiteral("Miles Davis"),
                       const QString& album = QStringLiteral("Kind of Blue")) {
    RecItem item;
    item.artist = artist;
    item.album = album;
    item.year = QStringLiteral("1959");
    // The key is built with albumKey() as in the program, so it matches the lower-case form the
    // tests expect: "miles davis|kind of blue".
    item.coverKey = albumKey(artist, album);
    return item;
}

CloudError cloudError(int code, const QString& message) {
    return {{QStringLiteral("MurvaleCloud"), code, message}, std::nullopt};
}

// The code makes this a network failure, which starts the back-off for all albums; the gate's
// refusal below is told apart by its domain.
const CloudError offline = cloudError(-1009, QStringLiteral("网络似乎断开了，请检查网络后重试"));
const CloudError gateRefusal{{QStringLiteral("MurvaleIntroGate"), 1, QStringLiteral("网络退避中")},
                             std::nullopt};

class IntroOrchestratorTest : public TempHomeTest {
protected:
    IntroOrchestratorTest() {
        // Member initialisers have already run here, so the orchestrator and CloudService exist
        // before the clock is installed and the base URL is written. Neither may depend on them
        // while being constructed.
        clock = VirtualClock::install(start);
        UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey), fake.baseUrl());
        host.orchestrator = orchestrator.get();
        host.rec = recommendation();
    }
    ~IntroOrchestratorTest() override {
        // The orchestrator goes first, and what it left queued runs out while the clock and the
        // other members still exist.
        orchestrator.reset();
        clock->settle();
        VirtualClock::uninstall();
    }

    IntroOrchestrator& o() { return *orchestrator; }
    int requests() const { return int(intro.requests.size()); }
    // Needs at least one request on record. It refers to the newest one, so a test that wants to
    // hold on to an older request has to copy it.
    FakeIntroService::Request& last() { return intro.requests.back(); }

    // Plays the service delivering text. The settle() lets queued work finish, so assertions can
    // follow directly; no virtual time passes.
    void partial(const QString& text) {
        last().onPartial(text);
        clock->settle();
    }
    void complete(const CloudResult<QString>& result) {
        last().completion(result);
        clock->settle();
    }
    QString shownKey() { return host.displayedKey(); }

    const double start = 1700000000.0;
    std::shared_ptr<VirtualClock> clock;
    FakeCloudService fake;
    CallLog log;
    FakeIntroService intro{log};
    std::shared_ptr<NetHealth> health = std::make_shared<NetHealth>();
    CloudService cloud{health};
    FakeIntroHost host;
    // Declared last because it is built on host, intro, cloud and health, which must exist before
    // it and outlast it.
    std::shared_ptr<IntroOrchestrator> orchestrator =
        std::make_shared<IntroOrchestrator>(host, intro, cloud, *health);
};

// Blank lines do not count as paragraphs, so "一\n \n\n" is still one. "一\n二" is not done because
// the second paragraph may still grow; the line feed in "一\n二\n" settles it. Spaces after that
// line feed change nothing, whereas a tab there makes the answer false.
TEST(IntroTwoParagraphRule, NeedsAThirdLineOrAFinalLineFeed) {
    const struct {
        const char* text;
        bool done;
    } cases[] = {
        {"一\n二\n三", true},  {"一\n二\n", true},   {"一\n二\n   ", true},
        {"一\n\n二 \n", true}, {"一\n二", false},    {"一\n二\n\t", false},
        {"一\n", false},       {"一\n \n\n", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IntroOrchestrator::streamingTwoParagraphsDone(QString::fromUtf8(c.text)), c.done)
            << c.text;
    }
}

TEST_F(IntroOrchestratorTest, StreamKeepsTwoParagraphsAndRefreshesAtMostEveryFifthOfASecond) {
    o().ensureIntroForDisplayed();
    ASSERT_EQ(requests(), 1);
    EXPECT_EQ(o().introInFlightCoarse, "miles davis|kind of blue");
    const int before = host.refreshes;

    partial(" 第一段 \n\n");
    EXPECT_EQ(o().introText, "第一段");
    EXPECT_FALSE(o().introFooterReady);
    EXPECT_TRUE(o().introStreamingNow);
    // The first text is shown without delay; the limit applies to the refreshes after it.
    EXPECT_EQ(host.refreshes, before + 1);

    clock->advance(0.1);
    partial("第一段\n第二段");
    EXPECT_FALSE(o().introFooterReady);
    // 0.1 s after the last refresh is too early for the next one.
    EXPECT_EQ(host.refreshes, before + 1);

    clock->advance(0.15);
    partial("第一段\n第二段\n第三");
    // 0.25 s after the first refresh the next is due. The third paragraph has begun, which proves
    // the second complete, but it is cut from the text while streaming.
    EXPECT_EQ(o().introText, "第一段\n第二段");
    EXPECT_TRUE(o().introFooterReady);
    EXPECT_EQ(host.refreshes, before + 2);
    EXPECT_EQ(o().inFlightIntroText("Miles Davis", "Kind of Blue"), "第一段\n第二段");
    EXPECT_EQ(o().inFlightIntroText("Miles Davis", "Other"), std::nullopt);

    clock->advance(0.15);
    complete(QStringLiteral("第一段\n第二段\n第三段。"));
    // The limit of two paragraphs holds for streaming text; the final text is shown whole.
    EXPECT_EQ(o().introText, "第一段\n第二段\n第三段。");
    EXPECT_FALSE(o().introStreamingNow);
    EXPECT_TRUE(o().introInFlightCoarse.isEmpty());
    EXPECT_EQ(o().introTextCoarse, "miles davis|kind of blue");
    EXPECT_TRUE(o().introIsReal(shownKey()));
    EXPECT_EQ(o().introDisplayText(shownKey()), "第一段\n第二段\n第三段。");
    // The 12 characters are 3 + 3 + 4 plus two line feeds, and the time is 0.1 + 0.15 + 0.15 = 0.4
    // s.
    EXPECT_TRUE(home.systemLog().contains("简介定稿上屏：Kind of Blue（12 字，耗时 0.4 秒）"));
    // Done: the slot holds it, so nothing more is asked.
    o().ensureIntroForDisplayed();
    EXPECT_EQ(requests(), 1);
}

TEST_F(IntroOrchestratorTest, AsksWithTheResolvedArtistAndTrustsKnownPlayers) {
    const struct {
        const char* name;
        QString artist;
        QString bundleId;
        QString askedArtist;
        bool trusted;
    } cases[] = {
        {"Apple Music", "Artist", "com.apple.Music", "Artist", true},
        {"QQ Music", "Artist", "com.tencent.QQMusicMac", "Artist", true},
        {"NetEase", "Artist", "com.netease.163music", "Artist", true},
        {"other player", "Artist", "org.mpris.vlc", "Artist", false},
        {"compilation", "Various Artists", "com.apple.Music", "群星（多位艺人的合辑）", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name serves as album, so each round is a new album and asks although the
        // previous request was never answered.
        host.play(c.artist, QString::fromUtf8(c.name), c.bundleId);
        o().ensureIntroForDisplayed();
        // Makes sure that last() is this round's request; otherwise the checks below could pass on
        // the one before.
        ASSERT_EQ(last().album, c.name);
        EXPECT_EQ(last().artist, c.askedArtist);
        EXPECT_EQ(last().year, "1999");
        EXPECT_EQ(last().existenceTrusted, c.trusted);
    }

    // With nothing playing the recommendation is displayed, and it counts as trusted without any
    // player.
    host.track.reset();
    o().ensureIntroForDisplayed();
    EXPECT_EQ(last().album, "Kind of Blue");
    EXPECT_EQ(last().year, "1959");
    EXPECT_TRUE(last().existenceTrusted);
}

TEST_F(IntroOrchestratorTest, AppleMusicWaitsForThePlayersOwnYear) {
    host.play("Artist", "Album", "com.apple.Music");
    host.playerYear.clear(); // the year came from the catalogue, not the player
    o().ensureIntroForDisplayed();
    EXPECT_EQ(requests(), 0);

    clock->advance(1);
    o().ensureIntroForDisplayed();
    EXPECT_EQ(requests(), 0);
    // playerYear names the album whose year the player itself supplied. Once it matches the
    // current key, the next ask goes ahead with 1999, the value that was there all along but not
    // yet relied on.
    host.playerYear = host.currentKey();
    o().ensureIntroForDisplayed();
    ASSERT_EQ(requests(), 1);
    EXPECT_EQ(last().year, "1999");
}

TEST_F(IntroOrchestratorTest, YearWaitEndsAfterTwoPointSixSecondsWhileThePopoverIsShown) {
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown);
        host.shown = shown;
        // The empty year starts the wait, and the two album names keep the rounds from sharing a
        // slot.
        host.play("Artist", shown ? "Shown" : "Closed", "org.mpris.vlc", "");
        o().ensureIntroForDisplayed();
        clock->advance(2.5);
        const int before = requests();
        clock->advance(0.1);
        // At 2.5 + 0.1 = 2.6 s the shown popover gets its request without another call, with the
        // year left empty. Closed, the wait runs out and nothing is sent.
        EXPECT_EQ(requests(), before + (shown ? 1 : 0));
        if (shown) {
            EXPECT_EQ(last().year, "");
        }
    }
    // Closed: the next call after the wait goes ahead with whatever year is known.
    o().ensureIntroForDisplayed();
    EXPECT_EQ(last().album, "Closed");
}

TEST_F(IntroOrchestratorTest, FailureShowsItsTextAndIsAskedAgainAfterThirtySeconds) {
    o().ensureIntroForDisplayed();
    complete(cloudError(500, "云端请求失败（500）"));
    EXPECT_EQ(o().introText, "简介生成失败：云端请求失败（500）");
    // A failure message occupies the text but is not an introduction, and introIsReal() keeps the
    // two apart.
    EXPECT_FALSE(o().introIsReal(shownKey()));
    EXPECT_TRUE(home.systemLog().contains(
        "简介生成失败（Kind of Blue）：云端请求失败（500）（MurvaleCloud 500）"));
    // Not a network failure: no back-off for other albums.
    EXPECT_TRUE(o().introBackoffAllows());

    clock->advance(29);
    o().ensureIntroForDisplayed();
    EXPECT_EQ(requests(), 1);
    // The hold belongs to this album and lasts 30 s from the failure: the ask at 29 s was
    // swallowed, this one goes out.
    clock->advance(1);
    o().ensureIntroForDisplayed();
    EXPECT_EQ(requests(), 2);

    // Opening the popover asks again at once.
    complete(cloudError(-1, "生成超时，请稍后再打开试试"));
    o().ensureIntroForDisplayed();
    EXPECT_EQ(requests(), 2);
    // Opening lifts the hold at once; the ask just before, with no time passed, was still refused.
    o().openingReset();
    o().ensureIntroForDisplayed();
    EXPECT_EQ(requests(), 3);
}

TEST_F(IntroOrchestratorTest, NetworkFailuresBackOffAllAlbumsUntilACloudSuccess) {
    const struct {
        const char* name;
        CloudError error;
        bool network;
    } kinds[] = {
        {"offline", offline, true},
        {"transport domain", {{"UrlLoader", -1, "?"}, std::nullopt}, true},
        {"time-out", cloudError(-1001, "连接服务器超时，请稍后重试"), true},
        {"refused", cloudError(429, "请求太频繁，稍等一会儿再试"), false},
        {"stalled", cloudError(-2, "生成停滞，请稍后再打开试试"), false},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        o().openingReset();
        host.rec = recommendation("A", kind.name);
        o().ensureIntroForDisplayed();
        complete(kind.error);
        EXPECT_EQ(o().introBackoffAllows(), !kind.network);
        clock->advance(30);
        EXPECT_TRUE(o().introBackoffAllows());
        // A success resets the streak at the next call of the gate.
        health->noteSuccess();
        clock->advance(1);
        // This call takes in the success, so the next kind starts from 30 s again. Otherwise the
        // second network failure would hold for 60 s and the check after 30 s would fail.
        EXPECT_TRUE(o().introBackoffAllows());
    }

    // Three network failures in a row: 30, 60, then 120 s.
    o().introBackoffAllows();
    // The wait doubles with each failure in a row. The gate is still shut one second before the
    // end. The last round skips the final second on purpose, so the gate stays shut for the
    // refusal that follows.
    for (const double backoff : {30.0, 60.0, 120.0}) {
        host.rec = recommendation("B", QString::number(backoff));
        o().ensureIntroForDisplayed();
        complete(offline);
        clock->advance(backoff - 1);
        EXPECT_FALSE(o().introBackoffAllows()) << backoff;
        if (backoff < 120) clock->advance(1);
    }
    // While the gate refuses, a refused album says so.
    host.rec = recommendation("B", "refused");
    o().ensureIntroForDisplayed();
    complete(gateRefusal);
    EXPECT_TRUE(o().introOwedByNetwork);
    // A refusal shows its own wording instead of the failure text, since nothing was really
    // attempted.
    EXPECT_EQ(o().introDisplayText(shownKey()), "网络不通，恢复后自动继续");
    const int before = requests();

    // Any success of the web service ends it; the owed request goes out.
    health->noteSuccess();
    // Called by hand here, after noteSuccess(), so that the success is on record when the owed
    // request is asked for.
    o().networkRecovered();
    EXPECT_EQ(requests(), before + 1);
    EXPECT_FALSE(o().introOwedByNetwork);
    EXPECT_EQ(o().introDisplayText(shownKey()), "简介生成中");
}

// Doubling 30 s gives 30, 60, 120, 240, 480 and then the cap of 600. Seventy failures would need
// 30 x 2^69 without it, far beyond a 64-bit integer.
TEST_F(IntroOrchestratorTest, BackOffNeverOverflowsAndCapsAtTenMinutes) {
    for (int i = 0; i < 70; ++i) {
        host.rec = recommendation("C", QString::number(i));
        // Lifts the hold on single albums but leaves the streak alone: the back-off still grows to
        // its cap although this is called in every round.
        o().openingReset();
        o().ensureIntroForDisplayed();
        complete(offline);
    }
    clock->advance(599);
    EXPECT_FALSE(o().introBackoffAllows());
    clock->advance(1);
    EXPECT_TRUE(o().introBackoffAllows());
}

TEST_F(IntroOrchestratorTest, GateRefusalIsOwedUntilRecoveryOrOpening) {
    // The refusal comes while the gate really refuses.
    host.rec = recommendation("A", "first");
    o().ensureIntroForDisplayed();
    complete(offline);
    host.rec = recommendation("A", "second");
    o().ensureIntroForDisplayed();
    complete(gateRefusal);
    // The refused album gives up the slot, so a later ask is not mistaken for one already
    // answered; its names stay on record in introGateRejectedCoarse.
    EXPECT_TRUE(o().introForKey.isEmpty());
    EXPECT_EQ(o().introGateRejectedCoarse, "a|second");
    EXPECT_EQ(requests(), 2);

    // Closed: recovery only clears the debt.
    host.shown = false;
    o().networkRecovered();
    EXPECT_FALSE(o().introOwedByNetwork);
    EXPECT_EQ(requests(), 2);

    // Opening asks again at once.
    host.shown = true;
    // No time has passed since the failure, so the 30 s back-off still runs. Opening clears the
    // refusal mark, and the ask goes through regardless.
    o().openingReset();
    EXPECT_TRUE(o().introGateRejectedCoarse.isEmpty());
    o().ensureIntroForDisplayed();
    EXPECT_EQ(requests(), 3);
}

TEST_F(IntroOrchestratorTest, OlderRequestsAreIgnoredOnceANewOneRuns) {
    host.rec = recommendation("A", "old");
    o().ensureIntroForDisplayed();
    // A copy, since last() will mean the new album's request further down.
    const auto old = last();
    partial("旧的");

    // Another album: the delegate empties the slot, the refresh asks for the new one.
    host.rec = recommendation("A", "new");
    host.refreshPopoverIfShown();
    EXPECT_TRUE(o().introText.isEmpty());
    ASSERT_EQ(requests(), 2);

    // Both late callbacks must have no effect: the text would appear under the wrong album, and
    // the completion would end the new request's in-flight state.
    old.onPartial("旧的文字");
    old.completion(QStringLiteral("旧的完整文字。"));
    clock->settle();
    EXPECT_TRUE(o().introText.isEmpty());
    EXPECT_EQ(o().introInFlightCoarse, "a|new");
    EXPECT_EQ(o().introDisplayText(shownKey()), "简介生成中");
}

TEST_F(IntroOrchestratorTest, ResultForAnAlbumNoLongerShownIsDropped) {
    host.shown = false;
    host.rec = recommendation("A", "old");
    o().ensureIntroForDisplayed();
    // A new album empties the slot; the old request streams on into nothing.
    host.rec = recommendation("A", "new");
    // Empties the slot without asking for the new album. Unlike in the test above, the old request
    // is thus still the current one, and its text is dropped because its album is not on display.
    o().introForKey.clear();
    partial("旧的");
    EXPECT_TRUE(o().introText.isEmpty());
    complete(QStringLiteral("旧的完整文字。"));

    // The text is discarded, but the request is still closed: the in-flight mark and the dots
    // timer go, so a later ask finds nothing in its way.
    EXPECT_TRUE(o().introInFlightCoarse.isEmpty());
    EXPECT_TRUE(o().introText.isEmpty());
    EXPECT_FALSE(o().introDotsTimer);
    EXPECT_EQ(requests(), 1);
}

TEST_F(IntroOrchestratorTest, KeyThatMovesOnDuringARequestGetsOneFollowUp) {
    host.play("Artist", "Album", "org.mpris.vlc");
    o().ensureIntroForDisplayed();
    // The library now files the album under its own key; the names on screen stay.
    host.canonical = QStringLiteral("artist|album (canonical)");
    complete(QStringLiteral("文字。"));
    ASSERT_EQ(requests(), 2);
    // The slot moves to the new key with the follow-up, while the note that it was used is kept
    // under the album's names. These do not change, so another move of the key finds the follow-up
    // spent.
    EXPECT_EQ(o().introForKey, "artist|album (canonical)");
    EXPECT_EQ(o().introFollowUpUsedFor, "artist|album");
    // The follow-up streams like any request.
    partial("新的");
    EXPECT_EQ(o().introText, "新的");

    // With the popover closed, a key that moves again is not followed a second time.
    host.shown = false;
    host.canonical = QStringLiteral("artist|album (again)");
    complete(QStringLiteral("文字。"));
    EXPECT_EQ(requests(), 2);
    EXPECT_EQ(o().introForKey, "artist|album (canonical)");
}

TEST_F(IntroOrchestratorTest, FollowUpWithThePopoverClosedWaitsForTheNextAsk) {
    host.shown = false;
    host.play("Artist", "Album", "org.mpris.vlc");
    o().ensureIntroForDisplayed();
    host.canonical = QStringLiteral("artist|album (canonical)");
    complete(QStringLiteral("文字。"));
    EXPECT_EQ(requests(), 1);
    // The slot is emptied instead of a request being sent; a slot still filled would make the next
    // ask stop early.
    EXPECT_TRUE(o().introForKey.isEmpty());
    o().ensureIntroForDisplayed();
    EXPECT_EQ(requests(), 2);
}

TEST_F(IntroOrchestratorTest, BlankFinalTextShowsNothingUntilATextArrives) {
    o().ensureIntroForDisplayed();
    complete(QString());
    // An empty result is remembered for this key, so the display stays blank instead of promising
    // a text that is not coming.
    EXPECT_EQ(o().introBlankKey, shownKey());
    EXPECT_EQ(o().introDisplayText(shownKey()), "");
    EXPECT_FALSE(o().introIsReal(shownKey()));

    // Frees the slot so that the same album can be asked for again; the blank result alone would
    // leave it taken.
    o().introForKey.clear();
    o().ensureIntroForDisplayed();
    complete(QStringLiteral("終於有了。"));
    EXPECT_TRUE(o().introBlankKey.isEmpty());
    // The text arrived in traditional characters (終於) and is shown in simplified ones (终于).
    EXPECT_EQ(o().introDisplayText(shownKey()), "终于有了。");
}

TEST_F(IntroOrchestratorTest, DotsAnimateWhileARequestRuns) {
    host.shown = false;
    EXPECT_EQ(o().introDisplayText(shownKey()), "简介生成中");
    o().ensureIntroForDisplayed();
    QStringList seen;
    // Reads once, then moves on 0.4 s. The five reads see phases 0, 1, 2, 3 and 0 again.
    for (int tick = 0; tick < 5; ++tick) {
        seen.append(o().introDisplayText(shownKey()));
        clock->advance(0.4);
    }
    EXPECT_EQ(seen, (QStringList{"简介生成中", "简介生成中 .", "简介生成中 ..", "简介生成中 ...",
                                 "简介生成中"}));
    // The phase moves on with the popover closed, but no refresh is spent on it.
    EXPECT_EQ(host.refreshes, 0);

    partial("第一");
    // The loop moved the clock once more after its last read, so the phase is 1 and a single dot
    // follows the streamed text.
    EXPECT_EQ(o().introDisplayText(shownKey()), "第一 .");
    complete(QStringLiteral("第一。"));
    // The final text stops the timer and resets the phase, so no dots trail a finished
    // introduction and the next request starts without any.
    EXPECT_FALSE(o().introDotsTimer);
    EXPECT_EQ(o().introDotsPhase, 0);
    EXPECT_EQ(o().introDisplayText(shownKey()), "第一。");
}

TEST_F(IntroOrchestratorTest, StaleSlotIsClearedBeforeABuild) {
    o().ensureIntroForDisplayed();
    complete(QStringLiteral("迈尔斯。"));

    // The same album keeps its text; another album's text goes.
    o().clearStaleIntroSlot();
    EXPECT_EQ(o().introText, "迈尔斯。");
    host.rec = recommendation("Other", "Album");
    o().clearStaleIntroSlot();
    EXPECT_TRUE(o().introText.isEmpty());

    // A text streaming in for the album on display stays while its key is not yet the slot's.
    o().ensureIntroForDisplayed();
    partial("流");
    // Sets a key that does not match by hand. The request in flight still carries the names of the
    // displayed album, and that match protects the text.
    o().introForKey = QStringLiteral("elsewhere");
    o().clearStaleIntroSlot();
    EXPECT_EQ(o().introText, "流");
}

TEST_F(IntroOrchestratorTest, ReportMarksTheAlbumOnlyWhenTheServiceCountedIt) {
    const struct {
        const char* name;
        FakeReply reply;
        bool marked;
        QString log;
    } cases[] = {
        {"counted", FakeCloudService::json({{"ok", true}, {"reports", 1}, {"counted", true}}), true,
         "错误举报：A《counted》已计入云端"},
        {"already", FakeCloudService::json({{"ok", true}, {"reports", 2}, {"counted", false}}),
         true, "错误举报：A《already》已计入云端"},
        {"degraded",
         FakeCloudService::json(
             {{"ok", true}, {"reports", 2}, {"counted", false}, {"degraded", true}}),
         false, "错误举报未计入（云端降级只读）：A《degraded》，不标已举报、可稍后重试"},
        {"failed", FakeCloudService::html(500), false,
         "错误举报上云失败：A《failed》，不标已举报、可稍后重试"},
    };
    const QString reportedKey = QLatin1String(IntroOrchestrator::reportedKeysKey);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reply("/report", c.reply);
        // Each row reports an album of its own, so a mark set by one cannot suppress the next
        // report.
        host.rec = recommendation("A", c.name);
        const int refreshes = host.refreshes;
        o().reportCurrentIntro();
        clock->settle();
        EXPECT_EQ(fake.last("/report").json(), (QJsonObject{{"artist", "A"}, {"album", c.name}}));
        EXPECT_EQ(UserDefaults::standard().stringList(reportedKey).contains(shownKey()), c.marked);
        // The refresh follows a newly set mark; without one there is nothing new to show.
        EXPECT_EQ(host.refreshes, refreshes + (c.marked ? 1 : 0));
        EXPECT_TRUE(home.systemLog().contains(c.log));
    }

    // Reported once, never sent again; the playing album goes with the resolved artist.
    host.rec = recommendation("A", "counted");
    const int sent = fake.count("/report");
    // The first row marked this album, so the call ends before anything is sent.
    o().reportCurrentIntro();
    clock->settle();
    EXPECT_EQ(fake.count("/report"), sent);

    host.play("Resolved", "Playing", "com.apple.Music");
    // The track's own artist now differs from the resolved one, so the request shows which of them
    // is used.
    host.track->artist = QStringLiteral("Reported");
    // The last row left the fake answering with a 500, so a good reply is set again.
    fake.reply("/report", cases[0].reply);
    o().reportCurrentIntro();
    clock->settle();
    EXPECT_EQ(fake.last("/report").json(),
              (QJsonObject{{"artist", "Resolved"}, {"album", "Playing"}}));
}

} // namespace
