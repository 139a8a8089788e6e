#include "AudioTestSupport.h"
#include "support/RealTimeWait.h"

#include "audio/LogRateWatcher.h"
#include "support/VirtualClock.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include <unistd.h>

namespace {

const QString lossless96 =
    QStringLiteral("Music[1]: <0x1a|AVPlayerItem>: (3): fpfs_StartTrackPlaying "
                   "AudioGroup audio-alac-stereo-96000-24");
const QString aacStart =
    QStringLiteral("Music[1]: <0x2b>: (4): fpfs_StartTrackPlaying AudioGroup audio-stereo-256");
const QString heAacStart =
    QStringLiteral("Music[1]: <0x2c>: (5): fpfs_StartTrackPlaying AudioGroup audio-HE-stereo-64");

QString vote(int rate, const QString& item = QString()) {
    const QString prefix = item.isEmpty() ? QString() : QStringLiteral("<%1>: (7): ").arg(item);
    return QStringLiteral("coreaudiod: %1selected AudioGroup audio-alac-stereo-%2-24")
        .arg(prefix)
        .arg(rate);
}

class LogRateWatcherTest : public TempHomeTest {
protected:
    void SetUp() override {
        clock = VirtualClock::install();
        watcher = LogRateWatcher::create(log.tools());
        watcher->start();
    }
    void TearDown() override {
        watcher.reset();
        VirtualClock::uninstall();
    }

    // Opens the next track generation now, as the controller does.
    qint64 nextGeneration() {
        std::lock_guard lock(watcher->lock);
        watcher->generationStart = clock->now();
        return ++watcher->generation;
    }
    std::vector<LogRateWatcher::GroupEvent> votes() {
        std::lock_guard lock(watcher->lock);
        return {watcher->groupEvents.begin(), watcher->groupEvents.end()};
    }
    QString voteText() {
        QStringList out;
        for (const auto& e : votes())
            out.append(
                QStringLiteral("%1@%2/%3").arg(e.rate).arg(e.gen).arg(e.claim.value_or("-")));
        return out.join(u' ');
    }
    QString truthOf(const QString& item) {
        std::lock_guard lock(watcher->lock);
        const qint64 gen = watcher->generation;
        const double since = watcher->generationStart;
        watcher->lock.unlock();
        const auto truth = watcher->startTruth(item, gen, since);
        watcher->lock.lock();
        if (!truth) return QStringLiteral("none");
        return QStringLiteral("%1%2").arg(truth->rate).arg(truth->lossless ? "L" : "");
    }
    QString startItem(qint64 gen, double since) {
        const auto marks = watcher->identityMarks(gen, since);
        return marks.start ? marks.start->item : QStringLiteral("none");
    }

    FakeLog log;
    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<LogRateWatcher> watcher;
};

TEST_F(LogRateWatcherTest, CutsLinesAtLineFeedsWhateverTheChunksAre) {
    const QByteArray all = (vote(48000, "0xa1") + "\n" + vote(96000) + " 终\n").toUtf8();
    // Split inside the second line's last character (three bytes in UTF-8).
    const qsizetype cut = all.size() - 3;
    log.write(all.left(20));
    log.write(all.mid(20, cut - 20));
    EXPECT_EQ(voteText(), QStringLiteral("48000@0/0xa1"));
    log.write(all.mid(cut, 1));
    log.write(all.mid(cut + 1));
    EXPECT_EQ(voteText(), QStringLiteral("48000@0/0xa1 96000@0/-"));

    // An invalid line is dropped alone: the lines around it in the same chunk count.
    log.write(vote(44100).toUtf8() + "\n\xff\xfe" + vote(88200).toUtf8() + "\n" +
              vote(192000).toUtf8() + "\n");
    EXPECT_EQ(voteText(), QStringLiteral("48000@0/0xa1 96000@0/- 44100@0/- 192000@0/-"));
}

TEST_F(LogRateWatcherTest, IgnoresOutputOfAStoppedReaderAlsoAfterARestart) {
    log.write(vote(48000).toUtf8().left(10));
    watcher->stop();
    EXPECT_FALSE(log.running());
    log.write(vote(96000).toUtf8() + "\n", 0);
    watcher->start();
    EXPECT_EQ(log.launches(), 2);
    log.write(vote(88200).toUtf8() + "\n", 0);
    EXPECT_EQ(voteText(), QString());
    // The half line before the stop is gone too.
    log.line(vote(44100));
    EXPECT_EQ(voteText(), QStringLiteral("44100@0/-"));
}

TEST_F(LogRateWatcherTest, StartLinesGiveMarksAndTruths) {
    const qint64 gen = nextGeneration();
    const double since = clock->now();
    log.line(lossless96);
    EXPECT_EQ(truthOf("0x1a"), "96000L");
    EXPECT_EQ(voteText(), "96000@1/0x1a");
    EXPECT_EQ(startItem(gen, since), "0x1a");

    // AAC, with or without HE: a truth of 44100 that is not lossless, and no vote.
    nextGeneration();
    log.line(aacStart);
    log.line(heAacStart);
    EXPECT_EQ(truthOf("0x2b"), "44100");
    EXPECT_EQ(truthOf("0x2c"), "44100");
    EXPECT_EQ(voteText(), "96000@1/0x1a");

    // Without an item, or without any group: no mark and no truth; a vote still counts.
    const qint64 third = nextGeneration();
    log.line("Music: fpfs_StartTrackPlaying AudioGroup audio-alac-stereo-48000-24");
    log.line("Music: <0x3d>: (1): fpfs_StartTrackPlaying nothing here");
    EXPECT_EQ(startItem(third, clock->now()), "none");
    EXPECT_EQ(truthOf("0x3d"), "none");
    EXPECT_EQ(voteText(), "96000@1/0x1a 48000@3/0x3d");

    // A group whose rate is not near a standard rate: no vote, and an AAC start still tells.
    log.line("Music: <0x4e>: (2): fpfs_StartTrackPlaying audio-alac-stereo-47000-24 "
             "AudioGroup audio-stereo-128");
    EXPECT_EQ(truthOf("0x4e"), "44100");
    EXPECT_EQ(votes().size(), 2u);
}

TEST_F(LogRateWatcherTest, AVariantSwitchToAacVotesFortyFourOne) {
    log.line("Music: ReportVariantSwitchStart from [<AudioGroup audio-alac-stereo-32000-16>] to "
             "[<AudioGroup audio-stereo-256>]");
    EXPECT_EQ(voteText(), "44100@0/-");
    // The AAC group must come after the target marker.
    log.line("Music: ReportVariantSwitchStart AudioGroup audio-stereo-256 to [<somewhere>]");
    log.line("Music: VariantSwitch to [<AudioGroup audio-stereo-256>]");
    // A usable group name comes first.
    log.line("Music: ReportVariantSwitchStart from [<AudioGroup audio-alac-stereo-88200-24>] to "
             "[<AudioGroup audio-stereo-256>]");
    EXPECT_EQ(voteText(), "44100@0/- 88200@0/-");
}

TEST_F(LogRateWatcherTest, TheNextNamedItemClaimsTheTrailingUnclaimedVotesOfItsGeneration) {
    log.line(vote(44100));
    nextGeneration();
    log.line(vote(48000));
    log.line(vote(48000));
    log.line(vote(48000));
    log.line("Music: posting ItemBecameCurrent on 0x5f");
    EXPECT_EQ(voteText(), "44100@0/- 48000@1/0x5f 48000@1/0x5f 48000@1/0x5f");

    // A line with its own item and a vote claims the run first, then votes under its item; a
    // claimed vote stops the walk.
    log.line(vote(96000));
    log.line(vote(96000, "0x60"));
    log.line("Music: posting ItemBecameCurrent on 0x61");
    EXPECT_EQ(voteText(), "44100@0/- 48000@1/0x5f 48000@1/0x5f 48000@1/0x5f 96000@1/0x60 "
                          "96000@1/0x60");
}

TEST_F(LogRateWatcherTest, LogsEachRawVoteLineOnceWhileItIsAmongTheLast60) {
    const QString longLine = vote(48000) + QString(700, u'x');
    log.line(longLine);
    log.line(longLine);
    log.line(vote(96000));
    EXPECT_EQ(home.systemLog(), (QStringList{"[码率] 原始行：" + longLine.left(600),
                                             "[码率] 原始行：" + vote(96000)}));
    // Sixty other lines push the first one out; then it is logged again.
    for (int i = 0; i < 60; ++i)
        log.line(vote(44100) + QString::number(i));
    home.clearSystemLog();
    log.line(longLine);
    EXPECT_EQ(home.systemLog(), QStringList{"[码率] 原始行：" + longLine.left(600)});
}

TEST_F(LogRateWatcherTest, KeepsTheNewest400OfEachKind) {
    for (int i = 0; i < 401; ++i)
        log.line(vote(i == 0 ? 96000 : 44100));
    const auto kept = votes();
    ASSERT_EQ(kept.size(), 400u);
    EXPECT_EQ(kept.front().rate, 44100);
}

TEST_F(LogRateWatcherTest, AStartMarkReadJustBeforeTheGenerationOpenedCounts) {
    log.line(lossless96);
    clock->advance(0.5);
    qint64 gen = nextGeneration();
    double since = clock->now();
    EXPECT_EQ(startItem(gen, since), "0x1a");
    EXPECT_EQ(truthOf("0x1a"), "96000L");
    // Posting marks and votes get no such allowance.
    EXPECT_FALSE(watcher->identityMarks(gen, since).posting);

    clock->advance(5);
    log.line(lossless96);
    clock->advance(1.5);
    gen = nextGeneration();
    since = clock->now();
    EXPECT_EQ(startItem(gen, since), "none");
    EXPECT_EQ(truthOf("0x1a"), "none");
}

TEST_F(LogRateWatcherTest, PicksTheStartMarkWithTheSmallestNumber) {
    const qint64 gen = nextGeneration();
    const double since = clock->now();
    log.line("Music: <0xb2>: (9): fpfs_StartTrackPlaying AudioGroup audio-stereo-256");
    clock->advance(0.1);
    log.line("Music: <0xb1>: (4): fpfs_StartTrackPlaying AudioGroup audio-stereo-256");
    clock->advance(0.1);
    log.line("Music: <0xb3>: (): fpfs_StartTrackPlaying AudioGroup audio-stereo-256");
    EXPECT_EQ(startItem(gen, since), "0xb1");
    // An equal number: the later mark.
    clock->advance(0.1);
    log.line("Music: <0xb4>: (4): fpfs_StartTrackPlaying AudioGroup audio-stereo-256");
    EXPECT_EQ(startItem(gen, since), "0xb4");
    const auto marks = watcher->identityMarks(gen, since);
    EXPECT_EQ(marks.start->at, clock->now());
    EXPECT_EQ(marks.start->gen, gen);
    // A later mark of the same item replaces its earlier one.
    clock->advance(0.1);
    log.line("Music: <0xb1>: (10): fpfs_StartTrackPlaying AudioGroup audio-stereo-256");
    log.line("Music: <0xb4>: (11): fpfs_StartTrackPlaying AudioGroup audio-stereo-256");
    EXPECT_EQ(startItem(gen, since), "0xb2");
}

TEST_F(LogRateWatcherTest, StartsOneReaderSweepsOnceAndStopsForGoodAtQuit) {
    EXPECT_EQ(log.sweeps(), 1);
    EXPECT_EQ(log.launches(), 1);
    watcher->start();
    EXPECT_EQ(log.launches(), 1);
    // A reader that ended is replaced; the sweep is not repeated.
    log.end();
    watcher->start();
    EXPECT_EQ(log.launches(), 2);
    watcher->stop();
    watcher->start();
    EXPECT_EQ(log.launches(), 3);
    EXPECT_EQ(log.sweeps(), 1);

    {
        std::lock_guard lock(watcher->lock);
        watcher->quitStopped = true;
    }
    watcher->stop();
    watcher->start();
    EXPECT_EQ(log.launches(), 3);
    EXPECT_FALSE(log.running());

    // No log to read: neither a sweep nor a launch.
    auto idle = LogRateWatcher::create(LogRateWatcher::Tools{[] { FAIL(); }, nullptr});
    idle->start();
}

// The system tools in their places: a fake log that checks its arguments and follows a feed
// file, and a fake pkill.
class LogProcessTest : public TempHomeTest {
protected:
    void SetUp() override {
        env.set("MURVALE_TOOL_LOG", fixtureTool(QStringLiteral("fake-log")).toUtf8());
        env.set("MURVALE_TOOL_PKILL", fixtureTool(QStringLiteral("fake-pkill")).toUtf8());
        env.set("FAKE_LOG_FEED", feed().toUtf8());
        env.set("FAKE_LOG_STARTS", (home.path() + QStringLiteral("/starts.txt")).toUtf8());
        env.set("FAKE_PKILL_LOG", (home.path() + QStringLiteral("/pkill.txt")).toUtf8());
        writeFile(feed(), "");
    }

    QString feed() const { return home.path() + QStringLiteral("/feed.txt"); }
    void append(const QByteArray& bytes) {
        QFile file(feed());
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(bytes.toHex() + "\n");
    }
    QStringList starts() const {
        QStringList lines = QString::fromUtf8(readFile(home.path() + "/starts.txt")).split(u'\n');
        lines.removeAll(QString());
        return lines;
    }
    QStringList sweeps() const {
        QStringList lines = QString::fromUtf8(readFile(home.path() + "/pkill.txt")).split(u'\n');
        lines.removeAll(QString());
        return lines;
    }
    int voteCount(LogRateWatcher& watcher) {
        std::lock_guard lock(watcher.lock);
        return int(watcher.groupEvents.size());
    }
    ScopedEnv env;
};

TEST_F(LogProcessTest, ReadsTheLogToolsOutputAsItComesAndNothingAfterAStop) {
    auto watcher = LogRateWatcher::create();
    watcher->start();
    // The sweep went first, for this user's readers only.
    EXPECT_EQ(sweeps(),
              (QStringList{"-u", QString::number(::getuid()), "-f",
                           "process == \"Music\" OR process == \"coreaudiod\"", "--end--"}));
    ASSERT_TRUE(waitForRealTime([&] { return starts().size() == 1; }));
    const QStringList started = starts().first().split(u'\t');
    EXPECT_EQ(started.mid(1), LogRateWatcher::streamArguments());
    const pid_t first = started.first().toInt();

    // One line in three writes, cut inside a character, then two lines in one.
    const QByteArray line = (vote(96000, "0x9a") + " 曲").toUtf8();
    append(line.left(10));
    append(line.mid(10, line.size() - 12));
    append(line.right(2) + "\n" + vote(48000).toUtf8() + "\n" + vote(44100).toUtf8());
    append("\n");
    ASSERT_TRUE(waitForRealTime([&] { return voteCount(*watcher) == 3; }));
    {
        std::lock_guard lock(watcher->lock);
        EXPECT_EQ(watcher->groupEvents[0].rate, 96000);
        EXPECT_EQ(watcher->groupEvents[0].claim, QStringLiteral("0x9a"));
    }

    // Stopped: the reader is ended and reaped; what is written meanwhile is never counted.
    watcher->stop();
    EXPECT_TRUE(waitForRealTime([&] { return ::kill(first, 0) == -1 && errno == ESRCH; }));
    append(vote(88200).toUtf8() + "\n");
    watcher->start();
    ASSERT_TRUE(waitForRealTime([&] { return starts().size() == 2; }));
    append(vote(192000).toUtf8() + "\n");
    ASSERT_TRUE(waitForRealTime([&] { return voteCount(*watcher) == 4; }));
    {
        std::lock_guard lock(watcher->lock);
        EXPECT_EQ(watcher->groupEvents.back().rate, 192000);
    }
    EXPECT_EQ(sweeps().count("--end--"), 1);

    const pid_t second = starts().last().split(u'\t').first().toInt();
    watcher.reset();
    EXPECT_TRUE(waitForRealTime([&] { return ::kill(second, 0) == -1 && errno == ESRCH; }));
}

TEST_F(LogProcessTest, WithoutALogToolNeitherSweepsNorStarts) {
    env.unset("MURVALE_TOOL_LOG");
    auto watcher = LogRateWatcher::create();
    watcher->start();
    EXPECT_TRUE(sweeps().isEmpty());
    EXPECT_TRUE(starts().isEmpty());
}

} // namespace
