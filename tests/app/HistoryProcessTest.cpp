// The program with a long listening history, from outside: on a real X server with a tray,
// following a stand-in adapter whose player changes tracks every second. The history is read
// and written off the main thread: the tray icon comes, the main loop keeps turning (the stall
// probe writes its line every second), every album stays and the reports reach the file. How
// quickly and in how much memory is measured by `make bench` (bench/bench_app_process.cpp).
#include "support/TempHome.h"
#include "support/app/HistoryRuns.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

namespace {

class HistoryProcess : public TempHomeTest {};

} // namespace

TEST_F(HistoryProcess, ALongHistoryKeepsEveryAlbumAndTakesTheNewReports) {
    HistoryRuns runs(home);
    ASSERT_EQ(runs.setUp(), QString());
    const HistoryRuns::Run run = runs.start(50000, true, std::numeric_limits<double>::infinity());
    ASSERT_TRUE(run.failure.isEmpty()) << run.failure.toStdString();
    std::printf("50,000 albums: tray after %lld ms, longest stall %.1f ms, resident %lld kB\n",
                (long long)run.trayMs, run.stallMs.value(0), (long long)run.rssKB);

    // The main loop turned all along: the probe wrote a line for (nearly) every second.
    ASSERT_EQ(run.probeLines.size(), 1);
    EXPECT_GT(run.probeLines.first(), HistoryRuns::changes - 2);
    EXPECT_TRUE(run.quit) << "SIGTERM ends the program cleanly, its writes done";

    // Every album is still there, and the reports reached the file once it was read.
    const QJsonObject stored =
        QJsonDocument::fromJson(readFile(HistoryRuns::recordsPath())).object();
    EXPECT_EQ(stored.size(), 50000);
    EXPECT_TRUE(stored.value(QStringLiteral("artist 70|album 70"))
                    .toObject()
                    .value(QStringLiteral("trackTitles"))
                    .toVariant()
                    .toStringList()
                    .contains(QStringLiteral("Heard again 10")));
}
