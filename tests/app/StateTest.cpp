/*
 * Checks what the session puts into the popover's state for a playing or paused track, the
 * recommendation, the daily album, the empty library and the off view. A test sets the fakes'
 * answers, hands a track to the monitor's callback where it needs one, moves the clock if a delay
 * matters, and compares the fields of buildState(). Building also updates what the session
 * remembers as displayed, so the displayed keys and the off-state flag are read after a build. The
 * palette test uses a session of its own, because builds that the window asks for would blur its
 * count.
 */
#include "AppFixture.h"

#include "app/IntroOrchestrator.h"
#include "cloud/NoticeWire.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "covers/PaletteStore.h"
#include "support/app/FakeSessionHost.h"

#include <QBuffer>

namespace {

// Rows 0 to 29 are red and rows 30 to 59 blue, so a palette extraction finds strong colours rather
// than greys.
QImage colourfulCover() {
    QImage image(60, 60, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    for (int y = 30; y < 60; ++y)
        for (int x = 0; x < 60; ++x)
            image.setPixelColor(x, y, QColor(30, 60, 200));
    return image;
}

class StateTest : public AppTest {
protected:
    // The late catalogue route has to be set before launchAgain(), so that the session under test
    // meets it from its start. The log is cleared last, which keeps calls made during the launch
    // out of the tests' counts.
    void SetUp() override {
        AppTest::SetUp();
        catalogueAnswersLate();
        launchAgain();
        log().clear();
    }

    // The catalogue answers after the test: the year and the cover stay as the player reported
    // them.
    void catalogueAnswersLate() {
        FakeReply late = FakeReply::json(R"({"resultCount":0,"results":[]})");
        late.delay = 60;
        itunes.route("/search", late);
    }

    void TearDown() override {
        // The extra session was created from the monitor and the introduction orchestrator, which
        // belong to the base fixture, so it goes before the base takes them down.
        quiet.reset();
        AppTest::TearDown();
    }

    // The title is fixed and the year is empty unless given. The default artist and album lead to
    // the key "miles davis|kind of blue", which many of the expectations below use.
    static TrackInfo report(bool isPlaying = true, const QString& artist = "Miles Davis",
                            const QString& album = "Kind of Blue", const QString& year = {}) {
        TrackInfo t = track(QStringLiteral("So What"), isPlaying);
        t.artist = artist;
        t.album = album;
        t.year = year;
        t.bundleId = QStringLiteral("com.netease.163music");
        return t;
    }

    // A track of the player, handed over as the monitor does.
    void playing(bool isPlaying = true) { fakes->monitor->onTrack(report(isPlaying)); }

    static QByteArray pngOf(const QImage& image) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

    // A session of its own over the same services, whose window redraws nothing: only the test
    // builds its state.
    AlbumSession& quietSession() {
        // The services are kept in a member because the session is created from a reference to
        // them. Members are destroyed in reverse order, so the session goes before its services
        // and its host.
        quietServices = std::make_unique<AppServices>(fakes->services());
        quiet = AlbumSession::create(*quietServices, *fakes->monitor, delegate->intro(), quietHost);
        return *quiet;
    }

    FakeSessionHost quietHost;
    std::unique_ptr<AppServices> quietServices;
    std::shared_ptr<AlbumSession> quiet;
};

TEST_F(StateTest, ThePlayingViewShowsTheTrackAndNoNotice) {
    // Replaces the late answer with an immediate empty one, so the search is over after settle()
    // and the reported year 1993 stands as settled.
    itunes.route("/search", FakeReply::json(R"({"resultCount":0,"results":[]})"));
    fakes->monitor->onTrack(report(false, "張學友", "吻別", "1993"));
    clock->settle();
    fakes->notices.notice = Notice{QStringLiteral("维护"), QString(), 0};
    // The source and the reported mark are filed under the key in the reported traditional
    // characters. The view shows 吻别 and 张学友 in simplified ones, but coverKey stays 張學友|吻別;
    // converting the key as well would lose both entries.
    fakes->intro.sources.insert(QStringLiteral("張學友|吻別"), QStringLiteral("manual"));
    UserDefaults::standard().setStringList(QStringLiteral("reportedIntroKeys"),
                                           {QStringLiteral("張學友|吻別")});

    const PopoverState state = session().buildState();
    EXPECT_EQ(state.statusTitle, QStringLiteral("已暂停"));
    EXPECT_EQ(state.statusMiddle, QStringLiteral("来自 网易云音乐"));
    EXPECT_EQ(state.album, QStringLiteral("吻别"));
    EXPECT_EQ(state.artist, QStringLiteral("张学友"));
    EXPECT_EQ(state.year, QStringLiteral("1993"));
    EXPECT_TRUE(state.yearSettled);
    EXPECT_FALSE(state.isRecommend || state.isPlaying || state.isOffState);
    EXPECT_EQ(state.coverKey, QStringLiteral("張學友|吻別"));
    EXPECT_EQ(state.introSource, QStringLiteral("manual"));
    EXPECT_TRUE(state.introReported);
    // A notice is waiting in the fake, yet the track's view leaves it out, even though this track
    // is paused.
    EXPECT_TRUE(state.noticeText.isEmpty());
    EXPECT_FALSE(session().displayedRecommend());

    // A compilation shows as "群星"; the year waits, then is due after 3 s.
    // It plays: a pause would latch onto the recommendation in those 3 s.
    catalogueAnswersLate();
    TrackInfo compilation = report(true, "張學友", "吻別");
    compilation.albumArtist = QStringLiteral("Various Artists");
    // The album is the same, but this report has no year and the catalogue stays silent, so the
    // wait for the year begins with it.
    fakes->monitor->onTrack(compilation);
    EXPECT_EQ(session().buildState().artist, QStringLiteral("群星"));
    EXPECT_FALSE(session().buildState().yearPlaceholderDue);
    clock->advance(3.0);
    EXPECT_TRUE(session().buildState().yearPlaceholderDue);
    EXPECT_FALSE(session().buildState().yearSettled);
}

TEST_F(StateTest, TheLatchShowsTheRecommendationWhileATrackIsPaused) {
    playing(false);
    // The default pause check comes after 3.1 s. From then on the recommendation takes over,
    // although the paused track is still the session's current one.
    clock->advance(3.1);
    ASSERT_TRUE(session().showingPauseRecommend());
    // These answers are set after the latch and still appear, because buildState() asks the
    // services at the time of the call.
    fakes->recommend.item = recommendation();
    fakes->taste.text = QStringLiteral("偏爱冷爵士。");
    fakes->records.stats = {3, 1};
    fakes->notices.notice = Notice{QStringLiteral("维护"), QStringLiteral("x.org"), 0};

    const PopoverState state = session().buildState();
    EXPECT_EQ(state.statusTitle, QStringLiteral("偶遇好碟"));
    EXPECT_EQ(state.statusMiddle, QStringLiteral("本周欣赏3张 / 听完1张"));
    EXPECT_EQ(state.tasteText, QStringLiteral("偏爱冷爵士。"));
    EXPECT_EQ(state.album, QStringLiteral("Kind of Blue"));
    EXPECT_TRUE(state.isRecommend);
    EXPECT_FALSE(state.isOffState);
    EXPECT_TRUE(state.yearSettled);
    EXPECT_EQ(state.noticeText, QStringLiteral("维护"));
    EXPECT_EQ(state.noticeURL, QStringLiteral("x.org"));
    EXPECT_EQ(session().displayedKey(), QStringLiteral("miles davis|kind of blue"));
    EXPECT_EQ(session().displayedCoarse(), QStringLiteral("miles davis|kind of blue"));
    ASSERT_TRUE(session().displayedRecommend());
    EXPECT_EQ(session().displayedRecommend()->album, QStringLiteral("Kind of Blue"));
    // No cached cover: the library is asked to fetch it.
    EXPECT_FALSE(state.cover);
    // The fake logs the call with the album's key. One build must make one request, so a count of
    // 2 would mean duplicate fetching.
    EXPECT_EQ(log().count(
                  QStringLiteral("RecommendService.healCoverIfMissing(miles davis|kind of blue)")),
              1);
}

// The history is read after the launch: an open popover shows the weekly counts it finds and
// takes the real ones when the history arrives.
TEST_F(StateTest, TheWeeklyCountsFillInWhenTheHistoryIsLoaded) {
    // With no track and recommendations off, the popover opens on the off view, which carries the
    // weekly counts in its middle status text.
    AppSettings().setRecommendEnabled(false);
    delegate->togglePopover();
    ASSERT_FALSE(fakes->popover->applied.empty());
    EXPECT_EQ(fakes->popover->applied.back().statusMiddle, QStringLiteral("本周欣赏0张 / 听完0张"));

    fakes->records.stats = {7, 2};
    // The session has to have installed this callback during the launch. Calling it by hand stands
    // for the end of loading, and the open popover must take the new counts without being
    // reopened.
    ASSERT_TRUE(fakes->records.onLoaded);
    fakes->records.onLoaded();
    EXPECT_EQ(fakes->popover->applied.back().statusMiddle, QStringLiteral("本周欣赏7张 / 听完2张"));
}

TEST_F(StateTest, WithRecommendationsOffTheIdleViewIsTheOffView) {
    AppSettings().setRecommendEnabled(false);
    fakes->recommend.item = recommendation();
    fakes->taste.text = QStringLiteral("偏爱冷爵士。");
    fakes->records.stats = {12, 0};
    const PopoverState state = session().buildState();
    EXPECT_EQ(state.statusTitle, QStringLiteral("Murvale"));
    EXPECT_EQ(state.statusMiddle, QStringLiteral("本周欣赏12张 / 听完0张"));
    EXPECT_EQ(state.tasteText, QStringLiteral("偏爱冷爵士。"));
    // The off view sets both flags, so isRecommend alone does not tell that an album is on show.
    EXPECT_TRUE(state.isOffState && state.isRecommend);
    EXPECT_TRUE(state.album.isEmpty() && state.intro.isEmpty() && !state.cover);
    // The flag describes the most recent build, not the current settings. That is why the playing
    // track below needs another buildState() before the flag turns false.
    EXPECT_TRUE(session().lastBuiltIsOffState());
    EXPECT_TRUE(session().displayedKey().isEmpty());
    // The coarse key follows the recommendation even with recommendations off.
    EXPECT_EQ(session().displayedCoarse(), QStringLiteral("miles davis|kind of blue"));

    playing();
    session().buildState();
    EXPECT_FALSE(session().lastBuiltIsOffState());
}

TEST_F(StateTest, TheDailyAlbumAndTheEmptyLibrary) {
    // No library recommendation is set here, so the daily album fills the view. Its introduction
    // arrives in traditional characters and is shown in simplified ones, while the cover key keeps
    // the reported form.
    fakes->freeDaily.daily = IFreeDailyService::Daily{
        QStringLiteral("2024-05-01"), QStringLiteral("王菲"), QStringLiteral("寓言"),
        QStringLiteral("2000"), QStringLiteral("一张關於寓言的專輯。")};
    fakes->freeDaily.cover = colourfulCover();
    fakes->taste.text = QStringLiteral("不显示");
    PopoverState state = session().buildState();
    EXPECT_EQ(state.statusTitle, QStringLiteral("偶遇好碟"));
    EXPECT_EQ(state.intro, QStringLiteral("一张关于寓言的专辑。"));
    EXPECT_EQ(state.introSource, QStringLiteral("manual"));
    EXPECT_TRUE(state.introIsGenerated);
    // A taste text is available but is left out beside the daily album.
    EXPECT_TRUE(state.tasteText.isEmpty());
    EXPECT_EQ(state.coverKey, QStringLiteral("王菲|寓言"));
    EXPECT_TRUE(state.cover);
    // The daily album counts as a displayed recommendation but gives no displayed key, so code
    // that needs the key must expect it to be empty here.
    EXPECT_TRUE(session().displayedKey().isEmpty());
    EXPECT_TRUE(session().displayedRecommend());

    // Without a daily album or a library item the view falls back to placeholder texts.
    // isGenerating chooses between "being prepared" and "empty for now", and neither counts as a
    // generated introduction.
    fakes->freeDaily.daily.reset();
    fakes->recommend.isGenerating = true;
    state = session().buildState();
    EXPECT_EQ(state.album, QStringLiteral("（暂无推荐）"));
    EXPECT_EQ(state.intro, QStringLiteral("正在为你准备专辑库，第一张马上就来…"));
    EXPECT_TRUE(state.isRecommend && !state.isOffState && !state.introIsGenerated);
    EXPECT_TRUE(state.statusMiddle.isEmpty());
    fakes->recommend.isGenerating = false;
    EXPECT_EQ(session().buildState().intro,
              QStringLiteral("专辑库暂时是空的，重启 App 会再试一次。"));
    EXPECT_FALSE(session().displayedRecommend());
}

TEST_F(StateTest, TheIntroductionRuleAndTheTextsThatNeverCountAsGenerated) {
    playing();
    IntroOrchestrator& intro = delegate->intro();
    const QString key = QStringLiteral("miles davis|kind of blue");
    // A row describes the orchestrator's text slot and what the view must make of it. The text is
    // shown when the slot or the introduction in flight belongs to the playing album. It counts as
    // generated once streaming has ended, or during streaming when the footer is ready; failure
    // and no-information texts stay excluded. A slot for "a|b" shows the waiting text instead.
    const struct {
        const char* name;
        QString text;
        QString coarse;
        QString forKey;
        bool streaming;
        QString inFlight;
        bool footerReady;
        QString shown;
        bool generated;
    } cases[] = {
        {"finished", QStringLiteral("一段介紹。"), QStringLiteral("miles davis|kind of blue"), key,
         false, QString(), false, QStringLiteral("一段介绍。"), true},
        {"still streaming", QStringLiteral("一段"), QStringLiteral("miles davis|kind of blue"), key,
         true, QString(), false, QStringLiteral("一段"), false},
        {"in flight, footer ready", QStringLiteral("一段"), QString(), key, true,
         QStringLiteral("miles davis|kind of blue"), true, QStringLiteral("一段"), true},
        {"failure", QStringLiteral("简介生成失败：超时"),
         QStringLiteral("miles davis|kind of blue"), key, false, QString(), false,
         QStringLiteral("简介生成失败：超时"), false},
        {"honest", QStringLiteral("这张专辑暂时查不到可靠资料。"),
         QStringLiteral("miles davis|kind of blue"), key, false, QString(), false,
         QStringLiteral("这张专辑暂时查不到可靠资料。"), false},
        {"slot of another album", QStringLiteral("别的"), QStringLiteral("a|b"),
         QStringLiteral("a|b"), false, QString(), false, QStringLiteral("简介生成中"), false},
    };
    for (const auto& c : cases) {
        // The orchestrator is shared by the rows, so each pass sets the whole group of fields and
        // nothing remains from the row before.
        intro.introText = c.text;
        intro.introTextCoarse = c.coarse;
        intro.introForKey = c.forKey;
        intro.introStreamingNow = c.streaming;
        intro.introInFlightCoarse = c.inFlight;
        intro.introFooterReady = c.footerReady;
        // The waiting text is expected without trailing dots, so the phase of its animation is
        // held at 0.
        intro.introDotsPhase = 0;
        const PopoverState state = session().buildState();
        EXPECT_EQ(state.intro, c.shown) << c.name;
        EXPECT_EQ(state.introIsGenerated, c.generated) << c.name;
        EXPECT_EQ(state.introStreaming, c.streaming) << c.name;
    }
}

TEST_F(StateTest, EveryViewCarriesTheFallbackNote) {
    fakes->monitor->fallback = true;
    const QString note =
        QStringLiteral("未找到 mediaremote-adapter，当前是兜底模式：只能监听 Apple Music。");
    // The note is checked in three situations: idle before any track, with a track playing, and
    // idle again with recommendations off.
    EXPECT_EQ(session().buildState().note, note);
    playing();
    EXPECT_EQ(session().buildState().note, note);
    AppSettings().setRecommendEnabled(false);
    fakes->monitor->onTrack(std::nullopt);
    // A missing track is confirmed only after a delay. Without this step the last build could
    // still be the playing view, which the check of currentTrack() rules out.
    clock->advance(3.0);
    ASSERT_FALSE(session().currentTrack());
    EXPECT_EQ(session().buildState().note, note);
}

TEST_F(StateTest, APaletteIsExtractedOncePerKeyUnderThePlainAlbumKey) {
    AlbumSession& alone = quietSession();
    TrackInfo withArtwork = report();
    withArtwork.artworkData = pngOf(colourfulCover());
    alone.handleTrack(withArtwork);
    clock->settle();
    // The player's first artwork is held a moment before it shows.
    clock->advance(1.2);
    ASSERT_TRUE(alone.inspect().cover);
    // The library maps this album to another key. The cover follows the mapped key, while the
    // palette must be stored under the plain one, and distinct values make a mix-up visible.
    fakes->recommend.canonicalKeys.insert(QStringLiteral("Miles Davis|Kind of Blue"),
                                          QStringLiteral("canonical|key"));
    fakes->recommend.item.reset();
    // Recording has to begin before the first build, since that build starts the extraction whose
    // log line is counted below.
    log().recordSystemLog();

    const PopoverState first = alone.buildState();
    // A second build while the extraction runs (on a worker of its own) starts no other.
    alone.buildState();
    EXPECT_EQ(first.coverKey, QStringLiteral("canonical|key"));
    // The first build returns without waiting for the extraction, so its palette is still empty.
    // Once settle() has let the worker finish, a later build picks up the stored colours.
    EXPECT_FALSE(first.palette);
    clock->settle();
    // Flushing makes sure that the extraction's line has been written before the recorded calls
    // are read.
    Log::flush();

    const QStringList lines = log().calls(QStringLiteral("log: [取色]"));
    ASSERT_EQ(lines.size(), 1) << "two builds start one extraction";
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("log: [取色] 《Kind of Blue》主色 #")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("（有彩占比 ")));
    EXPECT_TRUE(fakes->palettes->palette(QStringLiteral("miles davis|kind of blue")));
    EXPECT_FALSE(fakes->palettes->palette(QStringLiteral("canonical|key")));
    EXPECT_TRUE(alone.buildState().palette);
}

} // namespace
