/*
 * Tests the questions and commands sent to the music player through a script runner, and the
 * snapping of a reported rate to a standard one. The fixture points the tool variable at a fake
 * runner, which works from a JSON state file the test writes first and keeps a journal of the
 * commands it carried out. A test then calls MusicRemote and compares the parsed answer, or reads
 * the state and journal back. The hang test puts the call on a worker queue and moves a virtual
 * clock by hand.
 */
#include "AudioTestSupport.h"

#include "audio/MusicRemote.h"
#include "audio/RateSnap.h"
#include "base/Dispatch.h"
#include "support/VirtualClock.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <limits>

namespace {

// The reach is 250 Hz, ends included: 44350 is 250 above 44100 and snaps, 44351 is 251 away and
// gives nothing. The 64-bit extremes are here because subtracting 44100 from the minimum would
// overflow.
TEST(RateSnap, SnapsWithinAQuarterKilohertzToTheNearestStandardRate) {
    const struct {
        qint64 rate;
        std::optional<int> snapped;
    } cases[] = {
        {44100, 44100},
        {44350, 44100},
        {44351, std::nullopt},
        {43850, 44100},
        {43849, std::nullopt},
        {47900, 48000},
        {88200, 88200},
        {95751, 96000},
        {176400, 176400},
        {192250, 192000},
        {192251, std::nullopt},
        {0, std::nullopt},
        {-44100, std::nullopt},
        {std::numeric_limits<qint64>::min(), std::nullopt},
        {std::numeric_limits<qint64>::max(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RateSnap::snap(c.rate), c.snapped) << c.rate;
}

class MusicRemoteTest : public TempHomeTest {
protected:
    void SetUp() override {
        env.set("MURVALE_TOOL_OSASCRIPT",
                fixtureTool(QStringLiteral("fake-music-osascript")).toUtf8());
        env.set("FAKE_MUSIC_STATE", statePath().toUtf8());
        env.set("FAKE_MUSIC_JOURNAL", (home.path() + QStringLiteral("/journal.txt")).toUtf8());
        env.set("FAKE_MUSIC_PIDFILE", (home.path() + QStringLiteral("/pid.txt")).toUtf8());
        env.unset("FAKE_MUSIC_HANG");
    }

    QString statePath() const { return home.path() + QStringLiteral("/music.json"); }
    void music(const QJsonObject& state) { writeFile(statePath(), QJsonDocument(state).toJson()); }
    QJsonObject musicState() const {
        return QJsonDocument::fromJson(readFile(statePath())).object();
    }
    QStringList journal() const {
        QStringList lines =
            QString::fromUtf8(readFile(home.path() + QStringLiteral("/journal.txt"))).split(u'\n');
        lines.removeAll(QString());
        return lines;
    }

    ScopedEnv env;
};

QString describe(const std::optional<MusicRemote::SampleRate>& answer) {
    if (!answer) return QStringLiteral("none");
    return QStringLiteral("%1|%2|%3").arg(answer->title).arg(answer->rate).arg(answer->local);
}

// The position takes QString's default number format, which drops trailing zeros: 3.0 becomes 3,
// as the table expects.
QString describe(const std::optional<MusicRemote::Snapshot>& answer) {
    if (!answer) return QStringLiteral("none");
    return QStringLiteral("%1|%2|%3").arg(answer->title).arg(answer->position).arg(answer->playing);
}

// The local flag depends on the file being there, not on a location being given: track.flac is
// written first and yields 1, absent.flac yields 0. The rate must be a positive whole number that
// fits the integer; blanks and a plus sign are accepted. In the Take row the tab makes 5 the rate
// and pushes 48000 into the place of the location, where it names no file, hence the 0.
TEST_F(MusicRemoteTest, ReadsTheSampleRateReply) {
    const QString local = home.path() + QStringLiteral("/track.flac");
    writeFile(local, "flac");
    const struct {
        QJsonObject state;
        QString expected;
    } cases[] = {
        {{{"running", true},
          {"state", "playing"},
          {"title", "Song"},
          {"sampleRate", "96000"},
          {"location", local}},
         "Song|96000|1"},
        {{{"running", true},
          {"state", "paused"},
          {"title", "Song"},
          {"sampleRate", " +44100 "},
          {"location", home.path() + "/absent.flac"}},
         "Song|44100|0"},
        // Streamed: no location.
        {{{"running", true}, {"state", "playing"}, {"title", "Song"}, {"sampleRate", "48000"}},
         "Song|48000|0"},
        {{{"running", true}, {"state", "playing"}, {"title", "Song"}, {"sampleRate", "0"}}, "none"},
        {{{"running", true}, {"state", "playing"}, {"title", "Song"}, {"sampleRate", "-48000"}},
         "none"},
        {{{"running", true}, {"state", "playing"}, {"title", "Song"}, {"sampleRate", "44.1"}},
         "none"},
        {{{"running", true},
          {"state", "playing"},
          {"title", "Song"},
          {"sampleRate", "99999999999999999999"}},
         "none"},
        // A TAB in the title shifts the fields: only a number where the rate belongs counts.
        {{{"running", true}, {"state", "playing"}, {"title", "Tab\tSong"}, {"sampleRate", "48000"}},
         "none"},
        {{{"running", true}, {"state", "playing"}, {"title", "Take\t5"}, {"sampleRate", "48000"}},
         "Take|5|0"},
        {{{"running", true}, {"state", "stopped"}, {"title", "Song"}, {"sampleRate", "48000"}},
         "none"},
        {{{"running", false}, {"state", "playing"}, {"title", "Song"}, {"sampleRate", "48000"}},
         "none"},
    };
    for (const auto& c : cases) {
        music(c.state);
        EXPECT_EQ(describe(MusicRemote::askSampleRate()), c.expected)
            << QJsonDocument(c.state).toJson().toStdString();
    }
}

// The title is the whole trimmed reply, so a tab inside it survives, while the snapshot is cut at
// tabs. In the Take row the snapshot reads 5 as the position and finds the real position 1 where
// the player state belongs, so playing comes out as 0. A decimal comma is accepted: 12,5 gives
// 12.5.
TEST_F(MusicRemoteTest, ReadsTheTitleAndThePlaybackSnapshot) {
    const struct {
        QJsonObject state;
        QString title;
        QString snapshot;
    } cases[] = {
        {{{"running", true}, {"state", "playing"}, {"title", " Song \u97f3"}, {"position", "12,5"}},
         "Song \u97f3",
         "Song \u97f3|12.5|1"},
        {{{"running", true}, {"state", "paused"}, {"title", "Song"}, {"position", "3"}},
         "Song",
         "Song|3|0"},
        {{{"running", true}, {"state", "playing"}, {"title", "Song"}, {"position", "soon"}},
         "Song",
         "none"},
        {{{"running", true}, {"state", "playing"}, {"title", "Tab\tSong"}, {"position", "1"}},
         "Tab\tSong",
         "none"},
        {{{"running", true}, {"state", "playing"}, {"title", "Take\t5"}, {"position", "1"}},
         "Take\t5",
         "Take|5|0"},
        // The title does not look at the player state.
        {{{"running", true}, {"state", "stopped"}, {"title", "Song"}, {"position", "0"}},
         "Song",
         "none"},
        // The whole reply is trimmed first: an empty title takes its TAB with it.
        {{{"running", true}, {"state", "playing"}, {"title", ""}, {"position", "0"}},
         "<none>",
         "none"},
        {{{"running", false}, {"state", "playing"}, {"title", "Song"}, {"position", "0"}},
         "<none>",
         "none"},
    };
    for (const auto& c : cases) {
        music(c.state);
        const QString what = QString::fromUtf8(QJsonDocument(c.state).toJson());
        // The marker keeps a missing title apart from an empty one; the row with an empty title
        // must give no value at all.
        EXPECT_EQ(MusicRemote::currentTitle().value_or(QStringLiteral("<none>")), c.title)
            << what.toStdString();
        EXPECT_EQ(describe(MusicRemote::playbackSnapshot()), c.snapshot) << what.toStdString();
    }
}

TEST_F(MusicRemoteTest, SendsTheControlScriptsExactlyAndOnlyThose) {
    // Starting at 30 lets the 0 checked later be credited to the restart.
    music({{"running", true}, {"state", "playing"}, {"title", "Song"}, {"position", "30"}});
    const QString scripts[] = {MusicRemote::Scripts::pause(), MusicRemote::Scripts::resume(),
                               MusicRemote::Scripts::pause(), MusicRemote::Scripts::restart()};
    for (const QString& script : scripts)
        EXPECT_EQ(MusicRemote::run(script), QStringLiteral("\n"));
    EXPECT_EQ(journal(), (QStringList{"pause", "resume", "pause", "restart"}));
    EXPECT_EQ(musicState().value("position"), "0");
    EXPECT_EQ(musicState().value("state"), "playing");

    // One byte off is another script: it fails and gives nothing.
    EXPECT_EQ(MusicRemote::run(MusicRemote::Scripts::pause() + u' '), std::nullopt);
    EXPECT_EQ(MusicRemote::run(MusicRemote::Scripts::resume().replace("play", "plax")),
              std::nullopt);
    EXPECT_EQ(journal().size(), 4);

    // Without a program to run, nothing is asked.
    env.unset("MURVALE_TOOL_OSASCRIPT");
    // The tool is looked up at the call, so removing the variable takes effect at once.
    EXPECT_EQ(MusicRemote::run(MusicRemote::Scripts::pause()), std::nullopt);
    EXPECT_EQ(journal().size(), 4);
}

TEST_F(MusicRemoteTest, AHungScriptGivesNothingAfterItsLimitAndLeavesNoChild) {
    music({{"running", true}, {"state", "playing"}, {"title", "Song"}});
    env.set("FAKE_MUSIC_HANG", "1");
    auto clock = VirtualClock::install();
    // A std::promise cannot be copied, so the task shares it through a pointer, which also keeps
    // it alive should an assertion end the test before the worker answers.
    auto promise = std::make_shared<std::promise<std::optional<QString>>>();
    auto answer = promise->get_future();
    GlobalQueue::async(QoS::Utility,
                       [promise] { promise->set_value(MusicRemote::currentTitle()); });

    const QString pidFile = home.path() + QStringLiteral("/pid.txt");
    // Waits in real time, up to 1000 times 5 ms, for the fake to write its pid. Moving the clock
    // before the child runs could use up the time before the limit is set.
    for (int i = 0; i < 1000 && readFile(pidFile).isEmpty(); ++i)
        QThread::msleep(5);
    const pid_t pid = readFile(pidFile).toInt();
    // Stops here without a pid: kill with 0 would address the test's own process group, and the
    // check at the end would mean nothing.
    ASSERT_GT(pid, 0);

    // The limit is 1.5 s of virtual time: 1.49 s leaves the question open, and the next 0.01 s
    // ends it.
    clock->advance(1.49);
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->advance(0.01);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::nullopt);
    // Gone and reaped: not even a zombie answers a signal.
    EXPECT_EQ(::kill(pid, 0), -1);
    // ESRCH tells a process that is gone from EPERM, which also makes kill return -1 although the
    // process exists.
    EXPECT_EQ(errno, ESRCH);
    clock->settle();
    VirtualClock::uninstall();
}

} // namespace
