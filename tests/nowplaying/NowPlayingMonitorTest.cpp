/*
 * Checks how the monitor turns the output of an adapter process into track reports, and how it
 * starts, restarts and replaces that process. Most tests hand the adapter a list of steps, start
 * the monitor, and compare the reports and log entries that follow. Relaunch delays and polling
 * run on a virtual clock, so a test moves time itself and can check both sides of a deadline.
 * Because a busy main thread receives only the latest report, scripts use awaitReport steps where
 * each report has to be seen on its own.
 */
#include "NowPlayingTestSupport.h"

#include "base/StreamProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <malloc.h>
#include <unistd.h>

namespace {

// Builds the step that makes the adapter print this text as one complete line, line feed included.
QString line(const char* json) {
    return QStringLiteral("line ") + QString::fromUtf8(json);
}

// Free memory is handed back first, so that only what is still held counts.
qint64 residentBytesAfterTrim() {
    ::malloc_trim(0);
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field of statm counts resident pages, so it is multiplied by the page size: 2,560
    // pages of 4,096 bytes are 10 MiB. A failed read gives -1.
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

QStringList signatures(const QList<std::optional<TrackInfo>>& reports) {
    QStringList out;
    for (const auto& r : reports)
        out.append(NowPlayingMonitor::signature(r));
    return out;
}

// Log text for "adapter stream started". It has to match the monitor's wording exactly, since the
// tests count and wait for whole entries.
const QString started = QStringLiteral("适配器 stream 已启动");

// Log text for "adapter stream exited (status %1), reconnecting in %2 seconds". exited(1, 6)
// therefore checks the exit status and the chosen back-off delay in one go.
QString exited(int status, int delay) {
    return QStringLiteral("适配器 stream 已退出（状态码 %1），%2 秒后重连").arg(status).arg(delay);
}

} // namespace

// A payload with diff true is laid over the state so far and a null removes its key; with diff
// false or no diff it replaces the state. A report goes out only when its signature differs from
// the one before.
TEST_F(MonitorTest, MergesPayloadsAndDeliversOnlyChangedReports) {
    // 205 characters, more than the 120 the log entry is expected to keep.
    const QString longJunk = QStringLiteral("junk ") + QString(200, u'z');
    setSteps({
        line(R"({"type":"data","diff":true,"payload":{"title":"A","album":"X"}})"),
        awaitReport(1),
        line(R"({"type":"data","diff":true,"payload":{"playing":true}})"),
        awaitReport(2),
        line(R"({"type":"data","diff":true,"payload":{"artworkData":"QUJD"}})"),
        awaitReport(3),
        // Same byte count: the same artwork as far as reports go.
        line(R"({"type":"data","diff":true,"payload":{"artworkData":"REVG"}})"),
        line(R"({"type":"data","diff":true,"payload":{"title":null}})"),
        awaitReport(4),
        line(R"({"type":"hello"})"),
        line(R"({"foo":1})"),
        line(R"({"type":"data","diff":true,"payload":{"album":null}})"),
        awaitReport(5),
        line(R"({"type":"data","payload":{}})"),
        QStringLiteral("line ") + longJunk,
        line("[1,2]"),
        line(R"({"type":"data","diff":false,"payload":{"title":"T2","artist":"B","album":"Y",)"
             R"("bundleIdentifier":"com.netease.163music","playing":1,"albumArtist":"AA"}})"),
        awaitReport(6),
        line(" \t{\"type\":\"data\",\"diff\":true,\"payload\":{\"extra\":5}}\t "),
        line("   "),
        line(R"({"type":"data","diff":true,"payload":{"playing":0}})"),
        awaitReport(7),
        line(R"({"type":"data","diff":true,"payload":{"artworkData":"QUJD!!!!"}})"),
        line(R"({"type":"data","diff":false,"payload":{"title":"END"}})"),
    });
    monitor->start();
    ASSERT_TRUE(waitUntil(
        [&] {
            return !reports.isEmpty() && reports.last() &&
                   reports.last()->title == QStringLiteral("END");
        },
        10, clock.get()));
    EXPECT_EQ(signatures(reports), (QStringList{
                                       "A||X||false|-1||",
                                       "A||X||true|-1||",
                                       "A||X||true|3||",
                                       "||X||true|3||",
                                       "<none>",
                                       "T2|B|Y|com.netease.163music|true|-1||AA",
                                       "T2|B|Y|com.netease.163music|false|-1||AA",
                                       "END||||false|-1||",
                                   }));
    EXPECT_EQ(logCount(QStringLiteral("适配器输出 type=hello（已忽略）")), 1);
    // The object without a type is logged with an empty one.
    EXPECT_EQ(logCount(QStringLiteral("适配器输出 type=（已忽略）")), 1);
    EXPECT_EQ(logCount(QStringLiteral("适配器有一行非 JSON 输出（已忽略）：") + longJunk.left(120)),
              1);
    int nonJson = 0;
    for (const QString& entry : home.systemLog())
        if (entry.startsWith(QStringLiteral("适配器有一行非 JSON 输出"))) ++nonJson;
    // The junk line accounts for this one entry; neither the JSON array nor the blank line adds
    // another.
    EXPECT_EQ(nonJson, 1);
    EXPECT_EQ(logCount(started), 1);
    EXPECT_TRUE(monitor->running());
    EXPECT_FALSE(monitor->usingFallback());
}

TEST_F(MonitorTest, FirstReportAfterEachStartIsDelivered) {
    setSteps({line(R"({"type":"data","payload":{}})")});
    monitor->start();
    ASSERT_TRUE(waitForReports(1));
    EXPECT_FALSE(reports[0].has_value());
    monitor->stop();
    monitor->start();
    ASSERT_TRUE(waitForReports(2));
    EXPECT_FALSE(reports[1].has_value());
    EXPECT_EQ(adapterStarts(), (QStringList{"stream", "stream"}));
}

TEST_F(MonitorTest, SplitCharacterAndLargeArtworkLinesArrive) {
    const QByteArray first =
        R"({"type":"data","payload":{"title":"晴天","artist":"周杰伦","album":"叶惠美"}})"
        "\n";
    // Cut inside the three bytes of the first character of the artist.
    const qsizetype cut = first.indexOf("周") + 1;
    // 204,800 bytes become 273,068 characters of base64, more than a pipe holds by default on
    // Linux, so the line has to be put together from several reads.
    const QByteArray art(200 * 1024, '\x5a');
    const QByteArray second =
        R"({"type":"data","diff":true,"payload":{"artworkData":")" + art.toBase64() + "\"}}\n";
    // Each piece in a read of its own, whatever the load: the character is cut across two
    // reads. The second line waits for the first report, which it would otherwise replace while
    // the main queue is behind.
    setSteps({outStep(first.left(cut)), QStringLiteral("drained"), outStep(first.mid(cut)),
              awaitReport(1), outStep(second)});
    monitor->start();
    ASSERT_TRUE(waitForReports(2));
    ASSERT_TRUE(reports[0]);
    EXPECT_EQ(reports[0]->artist, QStringLiteral("周杰伦"));
    EXPECT_EQ(reports[0]->title, QStringLiteral("晴天"));
    ASSERT_TRUE(reports[1] && reports[1]->artworkData);
    EXPECT_EQ(*reports[1]->artworkData, art);
}

TEST_F(MonitorTest, LinesAreCheckedAndTrimmedAsUtf8) {
    setSteps({
        // Ideographic space before, no-break space after.
        outStep("\xE3\x80\x80{\"type\":\"data\",\"payload\":{\"title\":\"A\"}}\xC2\xA0\n"),
        awaitReport(1),
        // Not UTF-8: dropped without a word.
        outStep("{\"type\":\"data\",\"payload\":{\"title\":\"\xFF\"}}\n"),
        // A byte-order mark and spaces only: an empty line.
        outStep("\xEF\xBB\xBF \xE2\x80\x83\n"),
        outStep("\xEF\xBB\xBF\t{\"type\":\"data\",\"payload\":{\"title\":\"\xE6\x99\xB4\"}}\n"),
        awaitReport(2),
        line(R"({"type":"data","payload":{"title":"END"}})"),
    });
    monitor->start();
    ASSERT_TRUE(waitUntil(
        [&] {
            return !reports.isEmpty() && reports.last() &&
                   reports.last()->title == QStringLiteral("END");
        },
        10, clock.get()));
    // Five lines give three reports: the invalid one and the blank one vanish, and the byte-order
    // mark before the tab and the object does not stop that line from being parsed.
    EXPECT_EQ(signatures(reports),
              (QStringList{"A||||false|-1||", "晴||||false|-1||", "END||||false|-1||"}));
    EXPECT_TRUE(home.systemLog().filter(QStringLiteral("非 JSON")).isEmpty());
}

TEST_F(MonitorTest, RunawayLineIsDroppedUpToTheNextLineFeed) {
    // The junk step writes 17 MiB without a line feed, so the tail text still belongs to the same
    // line and must go with it. Treating the tail as a line of its own would log it as non-JSON.
    // The JSON line is the first to start after a line feed.
    setSteps({QStringLiteral("junk %1").arg(17 * 1024 * 1024), line("tail of the runaway line"),
              line(R"({"type":"data","payload":{"title":"After"}})")});
    monitor->start();
    ASSERT_TRUE(waitForReports(1));
    ASSERT_TRUE(reports[0]);
    EXPECT_EQ(reports[0]->title, QStringLiteral("After"));
    for (const QString& entry : home.systemLog())
        EXPECT_FALSE(entry.startsWith(QStringLiteral("适配器有一行非 JSON 输出")))
            << entry.left(60).toStdString();
}

TEST_F(MonitorTest, ReadingWaitsWhileTheParseQueueIsBehind) {
    // Lines of megabytes come faster than they parse. By the time the adapter has written the
    // last one, all but a bounded backlog must have been parsed: the rest had to wait in the pipe.
    const QString written = home.path() + QStringLiteral("/written");
    const int lines = 16;
    // Each cover of 6 MiB is 8 MiB as base64, so the sixteen lines come to 128 MiB, far more than
    // may wait unparsed. The file is touched only after the last line has been written.
    setSteps({QStringLiteral("covers %1 %2 1").arg(lines).arg(6 * 1024 * 1024),
              QStringLiteral("touch ") + written, QStringLiteral("exit 3")});
    QStringList titles;
    monitor->onTrack = [&](const std::optional<TrackInfo>& t) {
        titles.append(t ? t->title : QString()); // no cover kept
    };
    monitor->start();
    ASSERT_TRUE(runEventLoopUntil([&] { return QFileInfo::exists(written); }, 60));
    // The report of the last line parsed so far is already on the main queue.
    QCoreApplication::processEvents();
    // Titles read "Track 12", so the second word is the number of the line. Before the first
    // report the result is 0.
    auto lastParsed = [&] { return titles.isEmpty() ? 0 : titles.last().section(u' ', 1).toInt(); };
    // 32 MiB queued, one chunk and a part line: at most six lines of 8 MiB of text unparsed.
    EXPECT_GE(lastParsed(), lines - 6);
    // The adapter ended while its last lines waited in the pipe: they are still parsed, and the
    // last one is reported.
    ASSERT_TRUE(runEventLoopUntil([&] { return lastParsed() == lines; }, 60));
    // The exit is logged with its own status even though lines were still waiting when the process
    // ended.
    EXPECT_TRUE(waitForLog(exited(3, 3)));
}

TEST_F(MonitorTest, MergedStateDoesNotGrowWithEveryCover) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "AddressSanitizer holds freed memory in quarantine, so resident size says nothing";
#endif
    // Every line a new title with a cover of 1 MiB: keeping the replaced covers would add 130 MB.
    const int lines = 100;
    setSteps({QStringLiteral("covers %1 %2").arg(lines).arg(1024 * 1024)});
    QStringList titles;
    monitor->onTrack = [&](const std::optional<TrackInfo>& t) {
        titles.append(t ? t->title : QString()); // no cover kept
    };
    const qint64 before = residentBytesAfterTrim();
    monitor->start();
    // A busy main thread is handed only the latest report, so the last title is what arrives.
    const QString last = QStringLiteral("Track %1").arg(lines);
    ASSERT_TRUE(runEventLoopUntil([&] { return !titles.isEmpty() && titles.last() == last; }, 60));
    clock->settle();
    // The limit leaves room for a few covers in flight, yet lies well below the 100 MiB that a
    // hundred covers take even when decoded.
    EXPECT_LT(residentBytesAfterTrim() - before, 40 * 1024 * 1024);
}

// The delay doubles with each quick exit, 3, 6, then 12 seconds, and returns to 3 after a stream
// that ran long enough. In virtual time the five starts fall at 0, 3, 9, 21 and 35 seconds: the
// fourth stream runs for 11 seconds and the fifth follows its exit by 3.
TEST_F(MonitorTest, RelaunchBacksOffAndResetsAfterAHealthyStream) {
    setSteps({QStringLiteral("exit 1")});
    monitor->start();
    ASSERT_TRUE(waitForLog(exited(1, 3)));
    // Just short of the 3 seconds, so a relaunch that comes early is caught before the next step
    // completes the delay.
    clock->advance(2.9);
    EXPECT_EQ(adapterStarts().size(), 1);
    clock->advance(0.1);
    ASSERT_TRUE(waitForLog(exited(1, 6)));
    clock->advance(6);
    ASSERT_TRUE(waitForLog(exited(1, 12)));
    EXPECT_EQ(adapterStarts().size(), 3);

    const QString release = home.path() + QStringLiteral("/release");
    // Set while the relaunch is pending, so the fourth launch runs these steps: it stays up until
    // the file appears and the test decides how long it lives.
    setSteps({QStringLiteral("waitfile ") + release, QStringLiteral("exit 2")});
    clock->advance(11.9);
    EXPECT_EQ(logCount(started), 3);
    clock->advance(0.1);
    ASSERT_TRUE(waitForLog(started, 4));
    clock->advance(11);
    writeFile(release, "go");
    ASSERT_TRUE(waitForLog(exited(2, 3)));

    setSteps({QStringLiteral("exit 1")});
    clock->advance(3);
    // The second entry with a 6 second delay; the first came from the earlier run of failures. It
    // shows that doubling starts over from 3 after the reset.
    ASSERT_TRUE(waitForLog(exited(1, 6), 2));
    EXPECT_EQ(adapterStarts().size(), 5);
}

TEST_F(MonitorTest, UnfinishedLineOfAnEndedStreamDoesNotSpoilTheNextOne) {
    // Written as raw bytes without a line feed. If the fragment were kept, the next stream's first
    // line would be glued to it, fail to parse, and the title "Fresh" would never arrive.
    setSteps({QStringLiteral("out ") + QString::fromLatin1(QByteArray(R"({"type":"da)").toHex()),
              QStringLiteral("exit 1")});
    monitor->start();
    ASSERT_TRUE(waitForLog(exited(1, 3)));
    setSteps({line(R"({"type":"data","payload":{"title":"Fresh"}})")});
    clock->advance(3);
    ASSERT_TRUE(waitForReports(1));
    ASSERT_TRUE(reports[0]);
    EXPECT_EQ(reports[0]->title, QStringLiteral("Fresh"));
    EXPECT_TRUE(home.systemLog().filter(QStringLiteral("非 JSON")).isEmpty());
}

TEST_F(MonitorTest, AdapterThatCannotStartIsRetriedWithBackOff) {
    // With no such program the launch itself fails, so there is no process whose exit could be
    // logged; the failure has an entry of its own but follows the same delays of 3 and 6 seconds.
    env.set("MURVALE_TOOL_PERL", "/nonexistent/perl");
    monitor->start();
    auto failures = [&] {
        return home.systemLog().filter(QStringLiteral("适配器 stream 启动失败：")).size();
    };
    // Checked without waiting: the failure has to be logged by the time start() returns.
    EXPECT_EQ(failures(), 1);
    clock->advance(2.9);
    EXPECT_EQ(failures(), 1);
    clock->advance(0.1);
    EXPECT_EQ(failures(), 2);
    clock->advance(6);
    EXPECT_EQ(failures(), 3);
    // A launch that fails is retried and does not switch to polling Apple Music, unlike an adapter
    // that is not there at all.
    EXPECT_FALSE(monitor->usingFallback());
}

TEST_F(MonitorTest, StopCancelsThePendingRelaunchAndAStoppedStreamIsNotRelaunched) {
    setSteps({QStringLiteral("exit 1")});
    monitor->start();
    ASSERT_TRUE(waitForLog(exited(1, 3)));
    monitor->stop();
    // Far beyond the 3 second delay, so a relaunch that survived stop() would show up as a second
    // start.
    clock->advance(120);
    EXPECT_EQ(adapterStarts().size(), 1);

    // With no steps the adapter stays up until it is ended, so stop() meets a running stream here
    // rather than a pending relaunch.
    setSteps({});
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return adapterStarts().size() == 2; }, 10, clock.get()));
    monitor->stop();
    StreamProcess::finishOrphans(2000); // the stopped stream has ended
    clock->advance(120);
    EXPECT_EQ(adapterStarts().size(), 2);
    EXPECT_EQ(logCount(started), 2);
    // The single exit entry belongs to the first stream; ending one through stop() is not logged
    // as an exit and schedules nothing.
    EXPECT_EQ(home.systemLog().filter(QStringLiteral("已退出")).size(), 1);
}

TEST_F(MonitorTest, RestartEndsTheStreamAndRelaunchesAfterThreeSeconds) {
    setSteps({});
    monitor->restartAdapterStream(); // before start: nothing to do
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return adapterStarts().size() == 1; }, 10, clock.get()));
    monitor->restartAdapterStream();
    // A requested restart takes the ordinary exit path: the signal number appears as the status
    // and the first delay of 3 seconds applies.
    ASSERT_TRUE(waitForLog(exited(15, 3))); // ended by SIGTERM
    monitor->restartAdapterStream();        // waiting for the relaunch: nothing to do
    clock->advance(3);
    ASSERT_TRUE(waitUntil([&] { return adapterStarts().size() == 2; }, 10, clock.get()));
}

TEST_F(MonitorTest, MissingAdapterAtStartPollsAppleMusic) {
    removeAdapter();
    // Tab-separated in the order title, artist, album artist, album, year and player state. The
    // signature orders them differently, which is why "Band" comes last in the expected text.
    env.set("FAKE_OSASCRIPT_REPLY", "Song\tSinger\tBand\tRecord\t2001\tplaying\n");
    monitor->start();
    EXPECT_TRUE(monitor->usingFallback());
    EXPECT_EQ(logCount(QStringLiteral(
                  "未找到 mediaremote-adapter，启用 AppleScript 兜底（仅 Apple Music）")),
              1);
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(NowPlayingMonitor::signature(reports[0]),
              QStringLiteral("Song|Singer|Record|com.apple.Music|true|-1|2001|Band"));

    env.set("FAKE_OSASCRIPT_REPLY", "");
    // Polls are five seconds apart, so the changed reply is seen now. The ten seconds after it
    // cover two more polls with the same result, which must not be reported again.
    clock->advance(5);
    ASSERT_TRUE(waitForReports(2));
    EXPECT_FALSE(reports[1].has_value());
    clock->advance(10);
    EXPECT_EQ(reports.size(), 2);
    // Must not start anything while polling is in use; after stop() the polling ends too, so the
    // count stays at two.
    monitor->restartAdapterStream();
    monitor->stop();
    clock->advance(10);
    EXPECT_EQ(reports.size(), 2);
}

TEST_F(MonitorTest, AppleMusicReportsAreEnrichedOncePerAlbum) {
    const QString scripts = home.path() + QStringLiteral("/scripts.txt");
    env.set("FAKE_OSASCRIPT_LOG", scripts.toUtf8());
    env.set("FAKE_OSASCRIPT_REPLY", "Song\tSinger\tBand\tRecord\t1999\tplaying");
    // The enriched report waits for the plain one, which it would otherwise replace while the
    // main queue is behind.
    env.set("FAKE_OSASCRIPT_WAITFILE", reportFile(1).toUtf8());
    setSteps({
        line(R"({"type":"data","payload":{"title":"Song","artist":"Singer","album":"Record",)"
             R"("bundleIdentifier":"com.apple.Music","playing":true}})"),
    });
    monitor->start();
    ASSERT_TRUE(waitForReports(2));
    // The plain report goes out without waiting for the script; year and album artist follow in a
    // second one once it has answered.
    EXPECT_EQ(signatures(reports), (QStringList{
                                       "Song|Singer|Record|com.apple.Music|true|-1||",
                                       "Song|Singer|Record|com.apple.Music|true|-1|1999|Band",
                                   }));
    monitor->stop();
    monitor->start(); // the cache outlives a restart of the stream
    // The first report after the restart already carries year and album artist, as they come from
    // the cache and no plain report precedes it.
    ASSERT_TRUE(waitForReports(3));
    EXPECT_EQ(NowPlayingMonitor::signature(reports[2]),
              QStringLiteral("Song|Singer|Record|com.apple.Music|true|-1|1999|Band"));
    // One end marker in the script's log: the script ran once for the three reports.
    EXPECT_EQ(QString::fromUtf8(readFile(scripts)).count(QStringLiteral("--end--")), 1);
}

TEST_F(MonitorTest, OverLongTextIsCutBeforeAnythingReadsItAndLoggedOncePerPlayer) {
    // Two such fields make the first line longer than 8 MiB, which must still be accepted as a
    // line; only the texts inside are cut.
    const QString huge(4 * 1024 * 1024, u'x');
    auto lineOf = [&](const QString& title, const QString& album) {
        QJsonObject payload{
            {QStringLiteral("title"), title},
            {QStringLiteral("artist"), huge},
            {QStringLiteral("album"), album},
            {QStringLiteral("bundleIdentifier"), QStringLiteral("org.example.loud")}};
        QJsonObject object{{QStringLiteral("type"), QStringLiteral("data")},
                           {QStringLiteral("payload"), payload}};
        return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    };
    setSteps({outStep(lineOf(huge, QStringLiteral("A"))), awaitReport(1),
              outStep(lineOf(QStringLiteral("Short"), huge))});
    monitor->start();
    ASSERT_TRUE(waitForReports(2));
    ASSERT_TRUE(reports[0] && reports[1]);
    EXPECT_EQ(reports[0]->title, huge.left(1024));
    EXPECT_EQ(reports[0]->artist, huge.left(1024));
    EXPECT_EQ(reports[0]->album, QStringLiteral("A"));
    EXPECT_EQ(reports[1]->title, QStringLiteral("Short"));
    EXPECT_EQ(reports[1]->album, huge.left(1024));
    // Members in the order the object keeps them.
    ASSERT_TRUE(waitForLog(QStringLiteral(
        "播放器 org.example.loud 报来的文字过长（artist、title），已截到 1024 字符以内")));
    // The second line has a different pair of over-long fields, so its entry would read
    // differently. Looking for exactly that text shows that the player, not the set of fields,
    // decides whether to log again.
    EXPECT_EQ(logCount(QStringLiteral(
                  "播放器 org.example.loud 报来的文字过长（album、artist），已截到 1024 字符以内")),
              0)
        << "logged once per player";
}
