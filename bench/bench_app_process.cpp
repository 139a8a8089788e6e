// The real program under pressure, each figure beside a quiet run of the same kind in the same
// run: how quickly the settings page answers while three players change tracks flat out, how
// quickly the program ends and how large it grows under a flooding adapter, how soon the page
// answers over a 100 MB settings file, and how a history of 50,000 albums weighs on the start,
// the main loop and memory against one of 100. The system tests (tests/app BusyProcess,
// HistoryProcess) start the program the same ways and hold what it does.
#include "BenchSummary.h"

#include "support/TempHome.h"
#include "support/app/BusyRuns.h"
#include "support/app/HistoryRuns.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

constexpr char bench[] = "app";

bool failed(const QString& failure) {
    if (failure.isEmpty()) return false;
    std::printf("a run failed: %s\n", qPrintable(failure));
    ++BenchSummary::failures();
    return true;
}

void busy() {
    BusyRuns::Players quiet, loaded;
    {
        TempHome home;
        quiet = BusyRuns::players(home, 0);
    }
    {
        TempHome home;
        loaded = BusyRuns::players(home, 3);
    }
    if (failed(quiet.failure) || failed(loaded.failure)) return;
    std::printf("settings page: slowest of %d answers %lld ms with three flat-out players, of %d "
                "%lld ms without\n",
                loaded.asked, (long long)loaded.slowestMs, quiet.asked, (long long)quiet.slowestMs);
    BenchSummary::within(bench, "slowest page answer, 3 busy players (ms)", loaded.slowestMs,
                         "no players", quiet.slowestMs, 200);

    BusyRuns::Flood calm, flood;
    {
        TempHome home;
        calm = BusyRuns::flood(home, false);
    }
    {
        TempHome home;
        flood = BusyRuns::flood(home, true);
    }
    if (failed(calm.failure) || failed(flood.failure)) return;
    std::printf("flood of 8 s: peak %lld MB, ended %lld ms after SIGTERM; one report: %lld MB, "
                "%lld ms\n",
                (long long)flood.peakMB, (long long)flood.quitMs, (long long)calm.peakMB,
                (long long)calm.quitMs);
    BenchSummary::within(bench, "quit after SIGTERM, flood (ms)", flood.quitMs, "one report",
                         calm.quitMs, 2000);
    BenchSummary::within(bench, "peak resident, flood (MB)", flood.peakMB, "one report",
                         calm.peakMB, 300);

    BusyRuns::SettingsStart plain, huge;
    {
        TempHome home;
        plain = BusyRuns::settingsStart(home, 0);
    }
    {
        TempHome home;
        huge = BusyRuns::settingsStart(home, 100 * 1000 * 1000);
    }
    if (failed(plain.failure) || failed(huge.failure)) return;
    BenchSummary::within(bench, "page answers after start, 100 MB settings (ms)", huge.answeredAtMs,
                         "plain settings", plain.answeredAtMs, 2000);
}

double median(QList<qint64> values) {
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? double(values[n / 2]) : double(values[n / 2 - 1] + values[n / 2]) / 2;
}

void history() {
    TempHome home;
    HistoryRuns runs(home);
    if (failed(runs.setUp())) return;
    // The small start is the reference for memory, the tray and the stalls.
    const HistoryRuns::Run small = runs.start(100, true, std::numeric_limits<double>::infinity());
    const HistoryRuns::Run large = runs.start(50000, true);
    if (failed(small.failure) || failed(large.failure)) return;
    const double fileKB = double(HistoryRuns::history(50000).size()) / 1024;

    // Three more tray starts each, taken in turns: a start the busy machine slowed is one of
    // four on its side, and the medians are compared.
    QList<qint64> smallStarts{small.trayMs};
    QList<qint64> largeStarts{large.trayMs};
    for (int i = 0; i < 3; ++i) {
        const HistoryRuns::Run a = runs.start(100, false);
        const HistoryRuns::Run b = runs.start(50000, false);
        if (failed(a.failure) || failed(b.failure)) return;
        smallStarts.append(a.trayMs);
        largeStarts.append(b.trayMs);
    }
    const double smallStall = small.stallMs.value(0);
    const double largeStall = *std::min_element(large.stallMs.cbegin(), large.stallMs.cend());
    std::printf("history: tray %.0f / %.0f ms (median, 100 / 50,000 albums), longest stall %.1f / "
                "%.1f ms, resident %lld / %lld kB, file %.0f kB\n",
                median(smallStarts), median(largeStarts), smallStall, largeStall,
                (long long)small.rssKB, (long long)large.rssKB, fileKB);
    BenchSummary::check(bench, "tray icon after start, 50,000 albums (ms, median of 4)",
                        median(largeStarts), "100 albums", median(smallStarts), 1.5);
    BenchSummary::within(bench, "longest main-loop stall, 50,000 albums (ms)", largeStall,
                         "100 albums", smallStall, 100);
    BenchSummary::check(bench, "resident, 50,000 albums (kB)", double(large.rssKB),
                        "3 x records.json + 100 albums' (kB)", 3 * fileKB + double(small.rssKB),
                        1.0);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    busy();
    history();
    return BenchSummary::exitCode();
}
