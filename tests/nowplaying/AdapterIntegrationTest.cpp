/*
 * Runs the real adapter process against a fake music player on a private D-Bus bus. Track changes
 * travel from the player over the bus to the adapter, whose lines the monitor turns into reports
 * that the tests collect in a list; commands travel the other way, from the control functions to
 * the player. The bus address must be in the environment before the monitor starts, because the
 * adapter is started with that environment. At the end the monitor is stopped first, then leftover
 * processes are finished.
 */
#include "FakeMprisPlayer.h"
#include "NowPlayingTestSupport.h"

#include "base/Dispatch.h"
#include "base/StreamProcess.h"
#include "core/AppPaths.h"
#include "core/Log.h"
#include "nowplaying/MusicControl.h"

#include <QUrl>

#include <atomic>
#include <memory>

namespace {

class AdapterIntegrationTest : public TempHomeTest {};

} // namespace

TEST_F(AdapterIntegrationTest, AdapterFollowsAnMprisPlayerAndSkipsOnSendFour) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon could not be started";

    ScopedEnv env;
    // Points the adapter at the private bus, so that it does not follow a player in the tester's
    // own session.
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    env.unset("MURVALE_ADAPTER_DIR"); // the adapter as built, next to this program's folder
    env.unset("MURVALE_TOOL_PERL");
    ASSERT_TRUE(NowPlayingMonitor::adapterPaths().has_value())
        << "adapter not found under " << NowPlayingMonitor::adapterResourceDir().toStdString();

    // JPEG start bytes followed by filler, 5004 bytes in all. The whole content is compared later,
    // so a cut or altered cover would be noticed.
    const QByteArray art = QByteArray("\xff\xd8\xff\xe0", 4) + QByteArray(5000, '\x11');
    const QString artFile = home.path() + QStringLiteral("/cover one.jpg");
    writeFile(artFile, art);
    FakeMprisPlayer player(
        bus.address(), QStringLiteral("murvalefake"), QStringLiteral("netease-cloud-music"),
        {{QStringLiteral("晴天"),
          {QStringLiteral("周杰伦")},
          QStringLiteral("叶惠美"),
          QUrl::fromLocalFile(artFile).toString()},
         {QStringLiteral("Two"), {QStringLiteral("Artist B")}, QStringLiteral("Album B"), {}},
         {QStringLiteral("Three"), {QStringLiteral("Artist C")}, QStringLiteral("Album C"), {}}});
    QString error;
    ASSERT_TRUE(player.publish(&error)) << error.toStdString();

    // Declared before the monitor and so destroyed after it: the callback below writes into this
    // list by reference.
    QList<std::optional<TrackInfo>> reports;
    NowPlayingMonitor monitor;
    monitor.onTrack = [&](const std::optional<TrackInfo>& t) { reports.append(t); };
    monitor.start();
    // An empty report means that nothing plays, so the list and the last report are both checked
    // before the title is read.
    auto lastIs = [&](const QString& title, bool playing) {
        return !reports.isEmpty() && reports.last() && reports.last()->title == title &&
               reports.last()->playing == playing;
    };

    // A picture that takes longer to read than the line waits for it follows on a line of its
    // own, so a loaded machine may see the track before its cover.
    ASSERT_TRUE(waitUntil(
        [&] { return lastIs(QStringLiteral("晴天"), true) && reports.last()->artworkData; }));
    // The player was there from the start: no "nothing plays" or half-read report came first.
    EXPECT_LE(reports.size(), 2);
    for (const auto& report : reports) {
        ASSERT_TRUE(report);
        EXPECT_EQ(report->title, QStringLiteral("晴天"));
        EXPECT_EQ(report->artist, QStringLiteral("周杰伦"));
        EXPECT_EQ(report->album, QStringLiteral("叶惠美"));
        // The player calls itself "netease-cloud-music" on the bus. It is reported under the id
        // that the skip command below uses to address it.
        EXPECT_EQ(report->bundleId, QStringLiteral("com.netease.163music"));
    }
    EXPECT_EQ(*reports.last()->artworkData, art);

    player.setTrack(1);
    ASSERT_TRUE(waitUntil([&] { return lastIs(QStringLiteral("Two"), true); }));
    // The second track has no picture address. The first track's cover must not be carried over to
    // it.
    EXPECT_FALSE(reports.last()->artworkData.has_value());

    player.setStatus(QStringLiteral("Paused"));
    ASSERT_TRUE(waitUntil([&] { return lastIs(QStringLiteral("Two"), false); }));

    std::atomic<bool> sent{false};
    // The command returns after its helper process has ended, so it runs on another thread while
    // this one waits for the report. The flag is atomic because the two threads share it.
    GlobalQueue::async(QoS::UserInitiated, [&] {
        MusicControl::nextTrack(QStringLiteral("com.netease.163music"));
        sent = true;
    });
    // The player was paused before the skip and stays paused: the command changes the track and
    // not the playing state. Waiting for the flag as well means that the log line is there when it
    // is looked up below.
    ASSERT_TRUE(waitUntil([&] { return sent && lastIs(QStringLiteral("Three"), false); }));
    EXPECT_EQ(player.nextCalls, 1);
    EXPECT_EQ(
        home.systemLog()
            .filter(QStringLiteral("[控制] nextTrack（com.netease.163music）：send 4 退出码 0"))
            .size(),
        1);

    monitor.stop();
    StreamProcess::finishOrphans(3000);
}

TEST_F(AdapterIntegrationTest, AwkwardMetadataVanishingPlayersAndCommandsToTheFollowedPlayer) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon could not be started";
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    env.unset("MURVALE_ADAPTER_DIR");
    env.unset("MURVALE_TOOL_PERL");

    // A file URL with a host of "localhost" and escapes in the name; the same address again later
    // after the player rewrote the file; a picture inside a "data:" address; artists as a list
    // and an album wrapped in an extra variant.
    const QString artFile = home.path() + QStringLiteral("/100% cover.png");
    // The two PNG covers differ in length and filler, 704 and 904 bytes, so an old cover shown for
    // the new one cannot pass unnoticed.
    const QByteArray art1 = QByteArray("\x89PNG", 4) + QByteArray(700, '\x01');
    const QByteArray art2 = QByteArray("\x89PNG", 4) + QByteArray(900, '\x02');
    const QByteArray art3 = QByteArray("\xff\xd8\xff", 3) + QByteArray(50, '\x03');
    writeFile(artFile, art1);
    // Full encoding turns "100% cover" into "100%25%20cover". The adapter has to decode this
    // exactly once to get the file name back.
    QString fileUrl = QUrl::fromLocalFile(artFile).toString(QUrl::FullyEncoded);
    ASSERT_TRUE(fileUrl.contains(QStringLiteral("100%25%20cover")));
    fileUrl.replace(QStringLiteral("file://"), QStringLiteral("file://localhost"));
    const QString dataUrl =
        QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(art3.toBase64());

    // Held by pointer so that the player can be taken off the bus while the monitor is still
    // running. The "true" closing the second track is what wraps its album in the extra variant.
    auto first = std::make_unique<FakeMprisPlayer>(
        bus.address(), QStringLiteral("murvalevlc"), QStringLiteral("vlc"),
        QList<FakeMprisPlayer::Track>{
            {QStringLiteral("One"),
             {QStringLiteral("Alpha"), QStringLiteral("Beta")},
             QStringLiteral("Rec"),
             fileUrl},
            {QStringLiteral("Two"),
             {QStringLiteral("Gamma")},
             QStringLiteral("Rec2"),
             dataUrl,
             true},
            {QStringLiteral("Three"), {QStringLiteral("Gamma")}, QStringLiteral("Rec"), fileUrl}});
    QString error;
    ASSERT_TRUE(first->publish(&error)) << error.toStdString();

    QList<std::optional<TrackInfo>> reports;
    NowPlayingMonitor monitor;
    monitor.onTrack = [&](const std::optional<TrackInfo>& t) { reports.append(t); };
    monitor.start();
    auto lastIs = [&](const QString& title, bool playing) {
        return !reports.isEmpty() && reports.last() && reports.last()->title == title &&
               reports.last()->playing == playing;
    };
    // A missing cover becomes a marker text, so a comparison fails with a readable message. Call
    // it after a title check has passed, since it takes for granted that the last report holds a
    // track.
    auto lastArt = [&] { return reports.last()->artworkData.value_or(QByteArray("(none)")); };
    // A picture file slower to read than the line waits for it follows on a line of its own.
    auto lastHasArt = [&] { return reports.last()->artworkData.has_value(); };

    // The order matters: the title check makes sure there is a track before the cover check looks
    // into it.
    ASSERT_TRUE(waitUntil([&] { return lastIs(QStringLiteral("One"), true) && lastHasArt(); }));
    // Several artists arrive as a list and are joined with a comma and a space.
    EXPECT_EQ(reports.last()->artist, QStringLiteral("Alpha, Beta"));
    EXPECT_EQ(reports.last()->bundleId, QStringLiteral("vlc"));
    EXPECT_EQ(lastArt(), art1);
    first->setTrack(1);
    ASSERT_TRUE(waitUntil([&] { return lastIs(QStringLiteral("Two"), true); }));
    EXPECT_EQ(reports.last()->album, QStringLiteral("Rec2"));
    // No extra wait for the cover is needed here, because the picture is inside the address and
    // there is no file to read.
    EXPECT_EQ(lastArt(), art3);
    // The third track has the same picture address as the first. Rewriting the file before the
    // switch shows that the cover is read again and not remembered by its address.
    writeFile(artFile, art2);
    first->setTrack(2);
    ASSERT_TRUE(waitUntil([&] { return lastIs(QStringLiteral("Three"), true) && lastHasArt(); }));
    EXPECT_EQ(lastArt(), art2);

    // A second player, paused, arrives; the first one stops. The lines keep following the first,
    // and play/pause must reach it, not the paused newcomer.
    FakeMprisPlayer second(
        bus.address(), QStringLiteral("murvaleother"), QStringLiteral("rhythmbox"),
        {{QStringLiteral("Other"), {QStringLiteral("Delta")}, QStringLiteral("Elsewhere"), {}}});
    // Set before the player appears on the bus, so it is not seen as playing even for a moment.
    second.setStatus(QStringLiteral("Paused"));
    ASSERT_TRUE(second.publish(&error)) << error.toStdString();
    first->setStatus(QStringLiteral("Stopped"));
    // A stopped player is still reported, as its last track with playing off. The paused newcomer
    // does not take its place.
    ASSERT_TRUE(waitUntil([&] { return lastIs(QStringLiteral("Three"), false); }));
    std::atomic<bool> sent{false};
    GlobalQueue::async(QoS::UserInitiated, [&] {
        MusicControl::togglePlayPause(QStringLiteral("vlc"));
        sent = true;
    });
    // The toggle starts the stopped player again, which shows up as the same title with playing
    // on.
    ASSERT_TRUE(waitUntil([&] { return sent && lastIs(QStringLiteral("Three"), true); }));
    EXPECT_EQ(first->playPauseCalls, 1);
    EXPECT_EQ(second.playPauseCalls, 0);

    // The followed player leaves the bus: the one left over is reported.
    first.reset();
    ASSERT_TRUE(waitUntil([&] { return lastIs(QStringLiteral("Other"), false); }));
    EXPECT_EQ(reports.last()->bundleId, QStringLiteral("rhythmbox"));

    monitor.stop();
    StreamProcess::finishOrphans(3000);
}

TEST_F(AdapterIntegrationTest, AdapterEndsWithItsBusAndTheRelaunchedOneFollowsTheNewBus) {
    // The adapter is restarted after a pause of three seconds, which the virtual clock lets the
    // test step through.
    auto clock = VirtualClock::install();
    ScopedEnv env;
    env.unset("MURVALE_ADAPTER_DIR");
    env.unset("MURVALE_TOOL_PERL");
    auto first = std::make_unique<PrivateBus>();
    ASSERT_FALSE(first->address().isEmpty()) << "dbus-daemon could not be started";
    env.set("DBUS_SESSION_BUS_ADDRESS", first->address().toUtf8());
    FakeMprisPlayer one(first->address(), QStringLiteral("murvaleone"), QStringLiteral("vlc"),
                        {{QStringLiteral("One"), {QStringLiteral("A")}, QStringLiteral("R1"), {}}});
    QString error;
    ASSERT_TRUE(one.publish(&error)) << error.toStdString();

    QList<std::optional<TrackInfo>> reports;
    NowPlayingMonitor monitor;
    monitor.onTrack = [&](const std::optional<TrackInfo>& t) { reports.append(t); };
    monitor.start();
    auto lastIs = [&](const QString& title) {
        return !reports.isEmpty() && reports.last() && reports.last()->title == title;
    };
    ASSERT_TRUE(waitUntil([&] { return lastIs(QStringLiteral("One")); }, 10, clock.get()));

    // Without its bus the adapter exits with status 1. The log line waited for next says so and
    // announces a new start in three seconds; moving the clock before that line is there could
    // come too early for the restart.
    first->kill();
    const QString exited = QStringLiteral("适配器 stream 已退出（状态码 1），3 秒后重连");
    ASSERT_TRUE(waitUntil([&] { return home.systemLog().contains(exited); }, 10, clock.get()));

    PrivateBus second;
    ASSERT_FALSE(second.address().isEmpty()) << "dbus-daemon could not be started";
    // Both the new address and the new player have to be in place before the clock moves, because
    // the relaunched adapter takes its bus from the environment at that moment.
    env.set("DBUS_SESSION_BUS_ADDRESS", second.address().toUtf8());
    FakeMprisPlayer two(second.address(), QStringLiteral("murvaletwo"), QStringLiteral("rhythmbox"),
                        {{QStringLiteral("Two"), {QStringLiteral("B")}, QStringLiteral("R2"), {}}});
    ASSERT_TRUE(two.publish(&error)) << error.toStdString();
    clock->advance(3);
    ASSERT_TRUE(waitUntil([&] { return lastIs(QStringLiteral("Two")); }, 10, clock.get()));

    monitor.stop();
    StreamProcess::finishOrphans(3000);
    VirtualClock::uninstall();
}

// The helper cuts an over-long text before it is sent; the program's log still says so, once
// for the player however many such tracks follow.
TEST_F(AdapterIntegrationTest, AFourMegabyteTitleIsCutAndLoggedOncePerPlayer) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon could not be started";
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    env.unset("MURVALE_ADAPTER_DIR");
    env.unset("MURVALE_TOOL_PERL");

    // Each title has 4,194,304 characters. The letters differ so that the cut titles differ as
    // well; with the same letter the wait for the second track would be satisfied by the first.
    const QString huge(4 * 1024 * 1024, u'x');
    const QString other(4 * 1024 * 1024, u'y');
    FakeMprisPlayer player(bus.address(), QStringLiteral("murvaleloud"), QStringLiteral("vlc"),
                           {{huge, {QStringLiteral("Loud")}, QStringLiteral("Album"), {}},
                            {other, {QStringLiteral("Loud")}, QStringLiteral("Album"), {}}});
    QString error;
    ASSERT_TRUE(player.publish(&error)) << error.toStdString();

    QList<std::optional<TrackInfo>> reports;
    NowPlayingMonitor monitor;
    monitor.onTrack = [&](const std::optional<TrackInfo>& t) { reports.append(t); };
    monitor.start();
    auto lastTitleIs = [&](const QString& title) {
        return !reports.isEmpty() && reports.last() && reports.last()->title == title;
    };
    // The cut keeps the first 1024 characters of the title.
    ASSERT_TRUE(waitUntil([&] { return lastTitleIs(huge.left(1024)); }));
    player.setTrack(1);
    ASSERT_TRUE(waitUntil([&] { return lastTitleIs(other.left(1024)); }));
    monitor.stop();
    StreamProcess::finishOrphans(3000);

    // The log file is read directly below, so pending lines have to be written out first.
    ASSERT_TRUE(Log::flush(30));
    const QString log = QString::fromUtf8(readFile(AppPaths::logFile()));
    // Two titles were cut, yet the line saying that the title was too long and was cut to 1024
    // characters stands in the log once.
    EXPECT_EQ(log.count(QStringLiteral("报来的文字过长（title），已截到 1024 字符以内")), 1)
        << log.toStdString();
}
