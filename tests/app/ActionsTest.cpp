/*
 * Drives the clicks a user can make in the popover and checks where each one leads. The delegate
 * runs over faked services that write their calls, along with the program's log lines, into one
 * call log. A test sets up a track, a notice or a recommendation, clears the log, triggers the
 * action and compares the recorded calls in order. Clearing comes after the setup, since playing a
 * track can leave entries of its own.
 */
#include "AppFixture.h"

#include "cloud/NoticeWire.h"
#include "core/AppSettings.h"
#include "core/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

class ActionsTest : public AppTest {
protected:
    // The launch comes first and the log is cleared last, so a test starts with a running delegate
    // and none of the launch's calls.
    void SetUp() override {
        AppTest::SetUp();
        launchAgain();
        log().recordSystemLog();
        log().clear();
    }

    // The album plays, filed under its album artist; the catalogue has its page, when given.
    void playingOn(const QString& bundleId, const std::optional<QString>& page = std::nullopt) {
        QJsonObject result{{"wrapperType", "collection"},
                           {"artistName", "Miles Davis"},
                           {"collectionName", "Kind of Blue"},
                           {"releaseDate", "1959-01-01T08:00:00Z"}};
        // Without a page the key is left out altogether, so the session ends up with no album
        // page.
        if (page) result.insert("collectionViewUrl", *page);
        const QJsonObject reply{{"resultCount", 1}, {"results", QJsonArray{result}}};
        itunes.route("/search",
                     FakeReply::json(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
        TrackInfo t = track(QStringLiteral("So What"));
        // The track's artist differs from its album artist on purpose: the web search expected
        // below contains only the album artist.
        t.artist = QStringLiteral("Miles Davis Quintet");
        t.albumArtist = QStringLiteral("Miles Davis");
        t.album = QStringLiteral("Kind of Blue");
        t.bundleId = bundleId;
        fakes->monitor->onTrack(t);
        // The lookup has to be finished on return, because callers check the album page straight
        // away.
        clock->settle();
    }

    // The track goes; the next report starts the album afresh.
    void stopped() {
        fakes->monitor->onTrack(std::nullopt);
        clock->advance(3.0);
    }

    // Keeps only the opener's calls and the log lines that begin with a bracketed tag, in the
    // order they happened. Log lines without a tag are left out and have to be read from the log
    // directly.
    QStringList opened() {
        Log::flush();
        QStringList out;
        for (const QString& call : log().calls()) {
            if (call.startsWith(QStringLiteral("DesktopOpener.")) ||
                call.startsWith(QStringLiteral("log: ["))) {
                out << call;
            }
        }
        return out;
    }
};

// Three outcomes are tried in turn: an installed application is launched from its desktop file,
// one that is only running is activated by its bus name, and one that is neither leaves just a log
// line.
TEST_F(ActionsTest, OpeningTheAlbumBringsAChinesePlayerForward) {
    const QString qq = QStringLiteral("com.tencent.QQMusicMac");
    const QString netease = QStringLiteral("com.netease.163music");
    fakes->opener.installed.insert(QStringLiteral("qqmusic"),
                                   QStringLiteral("/apps/qqmusic.desktop"));
    // An unrelated player stands first, so taking the first running application would fail the
    // test.
    fakes->opener.running = {RunningApplication{QStringLiteral("vlc"), QStringLiteral("VLC"),
                                                QStringLiteral("org.mpris.MediaPlayer2.vlc")},
                             RunningApplication{QStringLiteral("netease-cloud-music"),
                                                QStringLiteral("网易云音乐"),
                                                QStringLiteral("org.mpris.MediaPlayer2.netease")}};

    playingOn(qq);
    delegate->openCurrentAlbum();
    playingOn(netease);
    delegate->openCurrentAlbum();
    fakes->opener.running.clear();
    delegate->openCurrentAlbum();
    EXPECT_EQ(
        opened(),
        (QStringList{
            QStringLiteral("log: [打开] com.tencent.QQMusicMac 走 openApplication 唤起 App 本体"),
            QStringLiteral("DesktopOpener.openApplication(/apps/qqmusic.desktop)"),
            QStringLiteral("log: [打开] com.netease.163music 无应用 URL，退 activate() 唤起"),
            QStringLiteral("DesktopOpener.activate(org.mpris.MediaPlayer2.netease)"),
            QStringLiteral("log: [打开] com.netease.163music 找不到应用，唤起失败")}));
}

TEST_F(ActionsTest, OtherPlayersOpenTheCataloguePageOrAWebSearch) {
    // The cases cover a usable page, no page, and an address that is not a web page. The last two
    // end in the same search, but the refused address is logged first.
    const struct {
        const char* name;
        std::optional<QString> page;
        QStringList expected;
    } cases[] = {
        {"page",
         QStringLiteral("https://music.apple.com/cn/album/kind-of-blue/1"),
         {QStringLiteral(
             "DesktopOpener.openUrl(https://music.apple.com/cn/album/kind-of-blue/1)")}},
        {"no page",
         std::nullopt,
         {QStringLiteral("DesktopOpener.openUrl(https://music.apple.com/cn/"
                         "search?term=Miles%20Davis%20Kind%20of%20Blue)")}},
        {"not a web page",
         QStringLiteral("file:///etc/passwd"),
         {QStringLiteral("log: [打开] 专辑页地址不是网页，改走搜索：file:///etc/passwd"),
          QStringLiteral("DesktopOpener.openUrl(https://music.apple.com/cn/"
                         "search?term=Miles%20Davis%20Kind%20of%20Blue)")}},
    };
    for (const auto& c : cases) {
        // Each case plays the same album, so the earlier one must go before a different page can
        // be picked up.
        stopped();
        playingOn(QStringLiteral("rhythmbox"), c.page);
        // The session keeps even the file address as it came; it is turned down only when the
        // album is opened.
        ASSERT_EQ(session().albumPageURL(), c.page) << c.name;
        Log::flush();
        log().clear();
        delegate->openCurrentAlbum();
        EXPECT_EQ(opened(), c.expected) << c.name;
    }

    // While the pause recommendation shows, the album on display is not the playing one.
    TrackInfo paused = *session().currentTrack();
    paused.playing = false;
    fakes->monitor->onTrack(paused);
    // After 3.1 s of pause the recommendation has taken the album's place, and opening the current
    // album must do nothing.
    clock->advance(3.1);
    ASSERT_TRUE(session().showingPauseRecommend());
    Log::flush();
    log().clear();
    delegate->openCurrentAlbum();
    EXPECT_TRUE(opened().isEmpty());
    // With the track gone as well, neither an album nor a recommendation is left to open.
    fakes->monitor->onTrack(std::nullopt);
    clock->settle();
    ASSERT_FALSE(session().currentTrack());
    ASSERT_FALSE(session().showingPauseRecommend());
    Log::flush();
    log().clear();
    delegate->openCurrentAlbum();
    EXPECT_TRUE(opened().isEmpty());
}

TEST_F(ActionsTest, ANoticeOpensItsWebLinkOrTheSettingsForAnUpdate) {
    // An address without a scheme gets https, and surrounding blanks are trimmed. A blank link
    // opens nothing and logs nothing, while a file address is refused with a log line.
    const struct {
        const char* url;
        QStringList expected;
    } cases[] = {
        {"example.com/x", {QStringLiteral("DesktopOpener.openUrl(https://example.com/x)")}},
        {"  https://example.com/a?b=1  ",
         {QStringLiteral("DesktopOpener.openUrl(https://example.com/a?b=1)")}},
        {"   ", {}},
        {"", {}},
        {"file:///home/u/.ssh/id_rsa",
         {QStringLiteral("log: [通知] 链接不是网页地址，未打开：file:///home/u/.ssh/id_rsa")}},
    };
    for (const auto& c : cases) {
        log().clear();
        fakes->notices.notice = Notice{QStringLiteral("通知"), QString::fromUtf8(c.url), 0};
        fakes->popover->onNoticeTap();
        EXPECT_EQ(opened(), c.expected) << c.url;
    }
    // This tap has no notice behind it; its entries are cleared before the update is tried.
    fakes->notices.notice.reset();
    fakes->popover->onNoticeTap();

    log().clear();
    fakes->notices.update = true;
    fakes->popover->onNoticeTap();
    EXPECT_EQ(log().count(QStringLiteral("SettingsServer.open")), 1);
    EXPECT_TRUE(opened().isEmpty());
}

TEST_F(ActionsTest, PlatformSearchActsOnlyOnTheDisplayedRecommendation) {
    // No recommendation is on display yet, so this click must be ignored and only logged.
    fakes->popover->onPlatformSearch(QStringLiteral("qq"));
    RecItem item;
    item.artist = QStringLiteral("A B");
    item.album = QStringLiteral("C D");
    item.coverKey = QStringLiteral("a b|c d");
    fakes->recommend.item = item;
    // The state is built again so that the new item is on display before the second click.
    session().buildState();
    fakes->popover->onPlatformSearch(QStringLiteral("qq"));
    EXPECT_EQ(
        opened(),
        (QStringList{QStringLiteral(
            "DesktopOpener.openUrl(https://y.qq.com/n/ryqq/search?w=A%20B%20C%20D&t=album)")}));
    // These lines carry no bracketed tag, so opened() does not return them. The first belongs to
    // the ignored click, the second to the search.
    EXPECT_EQ(log().calls(QStringLiteral("log: 推荐专辑去向")),
              (QStringList{QStringLiteral("log: 推荐专辑去向：当前没有可搜索的推荐专辑，忽略点击"),
                           QStringLiteral("log: 推荐专辑去向：QQ 音乐 搜 A B《C D》")}));
}

TEST_F(ActionsTest, TheAudioCheckWindowIsMadeOnceAndTheSettingsReinstallTheirHandlers) {
    // The popover has to be open first, or the check that the audio window closes it would prove
    // nothing.
    delegate->togglePopover();
    fakes->popover->onAudioCheck();
    EXPECT_FALSE(delegate->view().popover.isShown());
    fakes->popover->onAudioCheck();
    EXPECT_EQ(log().count(QStringLiteral("AudioCheckWindowController.create")), 1);
    EXPECT_EQ(log().count(QStringLiteral("AudioCheckWindowController.showWindow")), 2);

    log().clear();
    fakes->popover->onSettings();
    fakes->popover->onSettings();
    // Both handlers are set before each opening, the second one included, so the page never opens
    // without them.
    EXPECT_EQ(log().calls(QStringLiteral("SettingsServer.")),
              (QStringList{QStringLiteral("SettingsServer.onRecommendChanged="),
                           QStringLiteral("SettingsServer.onHotKeyChanged="),
                           QStringLiteral("SettingsServer.open"),
                           QStringLiteral("SettingsServer.onRecommendChanged="),
                           QStringLiteral("SettingsServer.onHotKeyChanged="),
                           QStringLiteral("SettingsServer.open")}));
    log().clear();
    // The handlers are called by hand, as the settings page would after a change. With the hot key
    // switched off, the only call expected on it is the release.
    AppSettings().setHotkeyEnabled(false);
    fakes->settingsServer.onHotKeyChanged();
    fakes->settingsServer.onRecommendChanged();
    EXPECT_EQ(log().calls(QStringLiteral("GlobalHotKey.")),
              QStringList{QStringLiteral("GlobalHotKey.unregister")});
    EXPECT_EQ(log().count(QStringLiteral("RecommendService.start")), 1);
}

} // namespace
