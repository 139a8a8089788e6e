/*
 * Checks how the Music application is queried and controlled through osascript, and how other
 * players are commanded through the adapter script. Both tools are replaced by fakes whose reply,
 * exit code and behaviour are chosen through environment variables, so a test sets these before
 * the call that starts the tool. The fake osascript also logs the scripts it is given, which lets
 * a test compare their text. Time limits are tested by running the blocking call in the background
 * and moving a virtual clock.
 */
#include "NowPlayingTestSupport.h"

#include "base/Dispatch.h"
#include "desktop/RunningApps.h"
#include "nowplaying/AppleScript.h"
#include "nowplaying/MusicControl.h"

#include <QDir>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <future>

namespace {

// Runs a blocking call on a global queue, as the program does, so the test can move the virtual
// clock meanwhile.
template <class T> std::future<T> inBackground(std::function<T()> work) {
    // A promise can be moved but not copied, and it has to outlive this function. Sharing it lets
    // the queued closure be copied and keeps the promise alive until the work is done.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    GlobalQueue::async(QoS::Utility, [promise, work] { promise->set_value(work()); });
    return future;
}

// With zero seconds this just looks. The seconds are real ones, not those of the virtual clock,
// and give the other thread time to finish once its limit has passed.
template <class T> bool isReady(const std::future<T>& future, double seconds = 0) {
    return future.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

class AppleScriptTest : public TempHomeTest {
protected:
    void SetUp() override {
        env.set("MURVALE_TOOL_OSASCRIPT", fixtureTool(QStringLiteral("fake-osascript")).toUtf8());
        env.set("FAKE_OSASCRIPT_LOG", scriptLog().toUtf8());
        // Values left in the surrounding environment would otherwise change how the fake behaves.
        env.unset("FAKE_OSASCRIPT_MODE");
        env.unset("FAKE_OSASCRIPT_EXIT");
    }
    // The list of running applications is shared by the whole program, so a test's replacement
    // must not stay for the next test.
    void TearDown() override { RunningApps::setProviderForTests({}); }

    QString scriptLog() const { return home.path() + QStringLiteral("/scripts.txt"); }
    // Splits the log at the marker line that follows a script. The empty piece after the last
    // marker is removed, so the size is the number of scripts run, and it is zero when no log was
    // written.
    QStringList scripts() const {
        QStringList out =
            QString::fromUtf8(readFile(scriptLog())).split(QStringLiteral("\n--end--\n"));
        out.removeAll(QString());
        return out;
    }

    ScopedEnv env;
};

} // namespace

TEST_F(AppleScriptTest, TrackQueryRepliesBecomeReports) {
    struct Case {
        QByteArray reply;
        const char* exitStatus;
        QString expected;
    };
    // A full reply is title, artist, album artist, album, year and state. With four fields the
    // third is the album and the fourth the year, so "Song, Singer, Record, 2003" has no album
    // artist; with three the year is missing too. Without a state the track counts as playing.
    // Years such as "0000", "0" and "19999" are dropped while the track is kept, and AppleScript's
    // "missing value" counts as no album artist. Fewer than three fields, a failing exit code or
    // broken UTF-8 give no track.
    const QList<Case> cases = {
        {"Song\tSinger\tBand\tRecord\t1999\tpaused\n", "0",
         "Song|Singer|Record|com.apple.Music|false|-1|1999|Band"},
        {"Song\tSinger\tBand\tRecord\t1999", "0",
         "Song|Singer|Record|com.apple.Music|true|-1|1999|Band"},
        {"Song\tSinger\t Band \tRecord\t1999\t playing \textra", "0",
         "Song|Singer|Record|com.apple.Music|true|-1|1999|Band"},
        {"Song\tSinger\tRecord", "0", "Song|Singer|Record|com.apple.Music|true|-1||"},
        {"Song\tSinger\tRecord\t2003", "0", "Song|Singer|Record|com.apple.Music|true|-1|2003|"},
        {"Song\tSinger\tmissing value\tRecord\t0000\tplaying", "0",
         "Song|Singer|Record|com.apple.Music|true|-1||"},
        {"Song\tSinger\tBand\tRecord\t0\tplaying", "0",
         "Song|Singer|Record|com.apple.Music|true|-1||Band"},
        {"Song\tSinger\tBand\tRecord\t19999\tplaying", "0",
         "Song|Singer|Record|com.apple.Music|true|-1||Band"},
        {" \n", "0", "<none>"},
        {"Song\tSinger", "0", "<none>"},
        {"Song\tSinger\tBand\tRecord\t1999\tplaying", "1", "<none>"},
        {"\xff\xfe\tSinger\tRecord", "0", "<none>"},
    };
    for (const Case& c : cases) {
        env.set("FAKE_OSASCRIPT_REPLY", c.reply);
        env.set("FAKE_OSASCRIPT_EXIT", c.exitStatus);
        EXPECT_EQ(NowPlayingMonitor::signature(NowPlayingMonitor::fetchMusicViaAppleScript()),
                  c.expected)
            << c.reply.toStdString();
    }
    ASSERT_FALSE(scripts().isEmpty());
    EXPECT_EQ(scripts().first(), AppleScript::trackQuery());
}

TEST_F(AppleScriptTest, ScriptStillRunningAfterThreeSecondsIsEndedWithoutTrace) {
    auto clock = VirtualClock::install();
    const QString pidFile = home.path() + QStringLiteral("/pid");
    env.set("FAKE_OSASCRIPT_MODE", "hang");
    env.set("FAKE_OSASCRIPT_PIDFILE", pidFile.toUtf8());
    auto track = inBackground<bool>(
        [] { return NowPlayingMonitor::fetchMusicViaAppleScript().has_value(); });
    // The script runs (it has written its pid) before time moves.
    ASSERT_TRUE(waitUntil([&] { return !readFile(pidFile).isEmpty(); }));
    clock->advance(2.9);
    EXPECT_FALSE(isReady(track));
    // This brings the total to 3.0 seconds, exactly the limit.
    clock->advance(0.1);
    ASSERT_TRUE(isReady(track, 10));
    EXPECT_FALSE(track.get());
    const pid_t pid = pid_t(readFile(pidFile).toLongLong());
    // Zero would make the check below address the test's own process group.
    ASSERT_GT(pid, 0);
    // Neither running nor left as a zombie: the process is gone entirely.
    errno = 0;
    // Signal 0 delivers nothing and just asks whether the process exists. A zombie still does, so
    // "no such process" proves that it was also waited for.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The limit belongs to the call: the same hanging script is ended after 0.3 seconds here.
    auto shortRun =
        inBackground<bool>([] { return runOsascript(QStringLiteral("x"), 0.3).has_value(); });
    clock->advance(0.3);
    ASSERT_TRUE(isReady(shortRun, 10));
    EXPECT_FALSE(shortRun.get());
    clock->settle();
    VirtualClock::uninstall();
}

TEST_F(AppleScriptTest, WithoutOsascriptEveryRunFails) {
    env.unset("MURVALE_TOOL_OSASCRIPT"); // Linux has no /usr/bin/osascript
    EXPECT_FALSE(runOsascript(QStringLiteral("return 1"), 3.0).has_value());
    EXPECT_FALSE(NowPlayingMonitor::fetchMusicViaAppleScript().has_value());
    EXPECT_FALSE(NowPlayingMonitor::fetchMusicArtworkData(QStringLiteral("A")).has_value());
    MusicControl::togglePlayPause(QStringLiteral("com.apple.Music"));
    // The whole log is compared. The failed reads above leave no line; the command does, saying
    // that sending failed or timed out.
    EXPECT_EQ(home.systemLog(),
              QStringList{QStringLiteral("[控制] Music playpause：发送失败或超时")});
}

TEST_F(AppleScriptTest, ArtworkQueryEscapesTheAlbumAndCleansUp) {
    // A raw string, so the backslashes stand as they are. The name mixes quotes, lone backslashes
    // and non-ASCII letters, which have to reach the script as the same text.
    const QString album = QStringLiteral(R"(He said "hi" \ back\slash 叶惠美)");
    const QByteArray art = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(3000, '\x07');
    const QString artFile = home.path() + QStringLiteral("/art.png");
    writeFile(artFile, art);
    env.set("FAKE_OSASCRIPT_MODE", "artwork");
    env.set("FAKE_MUSIC_ALBUM", album.toUtf8());
    env.set("FAKE_MUSIC_ARTWORK", artFile.toUtf8());

    const auto bytes = NowPlayingMonitor::fetchMusicArtworkData(album);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, art);
    // The fake has a picture for the one album named above, so another album gives nothing.
    EXPECT_FALSE(NowPlayingMonitor::fetchMusicArtworkData(QStringLiteral("Other")).has_value());

    const QStringList sent = scripts();
    ASSERT_EQ(sent.size(), 2);
    // Quotes and backslashes each get a backslash in front; unescaped, a quote in the album name
    // would end the AppleScript string early.
    EXPECT_TRUE(
        sent[0].contains(QStringLiteral(R"(is not "He said \"hi\" \\ back\\slash 叶惠美" then)")));
    // Captures the temporary file the script writes the picture to, so that its removal can be
    // checked after the hit and after the miss.
    const QRegularExpression path(QStringLiteral("POSIX file \"(.*/murvale-artwork-fetch-"
                                                 "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                 "[0-9A-F]{12}\\.bin)\"\\) with write permission"));
    for (const QString& script : sent) {
        const auto match = path.match(script);
        ASSERT_TRUE(match.hasMatch()) << script.toStdString();
        EXPECT_FALSE(QFile::exists(match.captured(1)));
    }
    // Two lookups use different files, so they cannot overwrite each other's picture.
    EXPECT_NE(path.match(sent[0]).captured(1), path.match(sent[1]).captured(1));
}

TEST_F(AppleScriptTest, PlayingQueryRunsOnlyWhileMusicRuns) {
    // With Music absent from the list no script may run at all, since addressing an application
    // from AppleScript can start it.
    RunningApps::setProviderForTests([] { return QList<RunningApplication>{}; });
    env.set("FAKE_OSASCRIPT_REPLY", "true\n");
    EXPECT_FALSE(NowPlayingMonitor::fetchMusicPlayingViaAppleScript().has_value());
    EXPECT_TRUE(scripts().isEmpty());

    RunningApps::setProviderForTests([] {
        return QList<RunningApplication>{
            {QStringLiteral("com.apple.Music"), QStringLiteral("Music")}};
    });
    EXPECT_EQ(NowPlayingMonitor::fetchMusicPlayingViaAppleScript(), std::optional(true));
    env.set("FAKE_OSASCRIPT_REPLY", " false ");
    EXPECT_EQ(NowPlayingMonitor::fetchMusicPlayingViaAppleScript(), std::optional(false));
    // An answer that is neither true nor false stays unknown and is not taken as "not playing".
    env.set("FAKE_OSASCRIPT_REPLY", "maybe");
    EXPECT_FALSE(NowPlayingMonitor::fetchMusicPlayingViaAppleScript().has_value());
    ASSERT_EQ(scripts().size(), 3);
    EXPECT_EQ(scripts().first(), AppleScript::playingQuery());
}

TEST_F(AppleScriptTest, MusicCommandsGoThroughTheGuardedScript) {
    env.set("FAKE_OSASCRIPT_REPLY", ""); // Music not running: the guard answers empty
    MusicControl::nextTrack(QStringLiteral("com.apple.Music"));
    // The empty answer before this still counts as sent because the exit code was 0. Now the code
    // alone decides that the command failed.
    env.set("FAKE_OSASCRIPT_EXIT", "1");
    MusicControl::togglePlayPause(QStringLiteral("com.apple.Music"));
    EXPECT_EQ(home.systemLog(),
              (QStringList{QStringLiteral("[控制] Music next track：已发送"),
                           QStringLiteral("[控制] Music playpause：发送失败或超时")}));
    ASSERT_EQ(scripts().size(), 2);
    // The check for a running Music has to come before the line that addresses it, or a command
    // could launch the application.
    EXPECT_TRUE(scripts()[0].startsWith(QStringLiteral(
        "tell application \"System Events\" to set isRunning to (exists process \"Music\")\n")));
    EXPECT_TRUE(
        scripts()[0].endsWith(QStringLiteral("\ntell application \"Music\" to next track")));
}

TEST_F(AppleScriptTest, AdapterCommandsLogTheirOutcome) {
    const QString dir = home.path() + QStringLiteral("/resources");
    env.set("MURVALE_ADAPTER_DIR", dir.toUtf8());
    env.set("FAKE_ADAPTER_LOG", (home.path() + QStringLiteral("/adapter.txt")).toUtf8());
    const QString qq = QStringLiteral("com.tencent.QQMusicMac");

    // The resource folder does not exist yet, so the command is logged as not sent because the
    // adapter was not found.
    MusicControl::nextTrack(qq);
    EXPECT_EQ(
        home.systemLog().last(),
        QStringLiteral(
            "[控制] nextTrack（com.tencent.QQMusicMac）：找不到 mediaremote-adapter，未发出"));

    // The folder and the script now exist, and the next command finds them: the place is searched
    // again for each command. An empty framework folder is enough for that.
    QDir().mkpath(dir + QStringLiteral("/MediaRemoteAdapter.framework"));
    QFile::copy(fixtureTool(QStringLiteral("fake-adapter.pl")),
                dir + QStringLiteral("/mediaremote-adapter.pl"));
    struct Case {
        QByteArray out, err, status;
        QString expected;
    };
    // Longer than the 160 characters of output that the log keeps.
    const QString longOut = QString(200, u'长');
    // Output is trimmed and named only when something is left: "  done \n" is logged as "done",
    // and an empty stream is not mentioned. Output that is not valid UTF-8 is left out, while the
    // error text beside it is still logged.
    const QList<Case> cases = {
        {"", "", "0", "[控制] togglePlayPause（com.tencent.QQMusicMac）：send 2 退出码 0"},
        {"  done \n", "", "3",
         "[控制] togglePlayPause（com.tencent.QQMusicMac）：send 2 退出码 3，stdout: done"},
        {longOut.toUtf8(), "\n oops\n", "1",
         "[控制] togglePlayPause（com.tencent.QQMusicMac）：send 2 退出码 1，stdout: " +
             longOut.left(160) + "，stderr: oops"},
        {"\xff\xfe", "bad", "1",
         "[控制] togglePlayPause（com.tencent.QQMusicMac）：send 2 退出码 1，stderr: bad"},
    };
    for (const Case& c : cases) {
        env.set("FAKE_SEND_STDOUT", c.out);
        env.set("FAKE_SEND_STDERR", c.err);
        env.set("FAKE_SEND_EXIT", c.status);
        MusicControl::togglePlayPause(qq);
        EXPECT_EQ(home.systemLog().last(), c.expected);
    }
    // Four cases, four commands. The attempt made before the adapter was in place did not reach
    // it.
    EXPECT_EQ(QString::fromUtf8(readFile(home.path() + QStringLiteral("/adapter.txt"))),
              QStringLiteral("send 2\nsend 2\nsend 2\nsend 2\n"));

    env.set("FAKE_SEND_HANG", "1");
    {
        auto clock = VirtualClock::install();
        auto sent = inBackground<bool>([qq] {
            MusicControl::nextTrack(qq);
            return true;
        });
        // As with osascript the limit is three seconds: still waiting at 2.9, ended at 3.0.
        clock->advance(2.9);
        EXPECT_FALSE(isReady(sent));
        clock->advance(0.1);
        EXPECT_TRUE(isReady(sent, 10));
        clock->settle();
        VirtualClock::uninstall();
    }
    // A killed helper has no exit code to show, so the line says that it timed out and was killed.
    EXPECT_EQ(home.systemLog().last(),
              QStringLiteral("[控制] nextTrack（com.tencent.QQMusicMac）：send 4 超时被强杀"));

    // A helper that cannot be started is logged differently from one that fails or hangs. Just the
    // beginning of the line is compared.
    env.set("MURVALE_TOOL_PERL", "/nonexistent/perl");
    MusicControl::nextTrack(qq);
    EXPECT_TRUE(home.systemLog().last().startsWith(
        QStringLiteral("[控制] nextTrack（com.tencent.QQMusicMac）：适配器启动失败 ")));
}
