// The real program under pressure, driven from outside as a user's machine would: a flooding
// adapter, players that change tracks flat out, a settings file far larger than any real one.
// What it must do is held here; how quickly it does it is measured by `make bench`
// (bench/bench_app_process.cpp), against quiet runs of the same kind.
#include "support/TempHome.h"
#include "support/app/BusyRuns.h"

#include <gtest/gtest.h>

namespace {

class BusyProcess : public TempHomeTest {};

// A resident size no queue of the flood's reports could stay under if it grew with them: the
// flood writes hundreds of thousands of reports in its 8 s.
constexpr qint64 runawayMB = 2048;

} // namespace

// The issue this guards against grew with the flood's length: a queue of every report on the
// main thread. 8 s of flooding builds a backlog of hundreds of thousands of reports at the rates
// seen, which is what showed the fault; it need not run the 25 s a user's session would.
TEST_F(BusyProcess, FloodOfDistinctReportsNeitherSwellsTheProgramNorHoldsUpItsEnd) {
    const BusyRuns::Flood run = BusyRuns::flood(home, true);
    ASSERT_TRUE(run.failure.isEmpty()) << run.failure.toStdString();
    std::printf("flood of 8 s: peak %lld MB resident, ended %lld ms after SIGTERM\n",
                (long long)run.peakMB, (long long)run.quitMs);
    EXPECT_LT(run.peakMB, runawayMB);
    EXPECT_GE(run.quitMs, 0) << "still running " << BusyRuns::hangLimitMs << " ms after SIGTERM";
    EXPECT_EQ(run.exitCode, 0);
}

TEST_F(BusyProcess, ThreePlayersChangingTracksFlatOutLeaveTheSettingsPageAnswering) {
    const BusyRuns::Players run = BusyRuns::players(home, 3);
    ASSERT_TRUE(run.failure.isEmpty()) << run.failure.toStdString();
    std::printf("three flat-out players, 6 s: %d of %d answered, slowest %lld ms; ended %lld ms "
                "after SIGTERM\n",
                run.answered, run.asked, (long long)run.slowestMs, (long long)run.quitMs);
    EXPECT_GT(run.asked, 0);
    EXPECT_EQ(run.answered, run.asked) << "every request of the page gets its answer";
    EXPECT_GE(run.quitMs, 0) << "still running " << BusyRuns::hangLimitMs << " ms after SIGTERM";
    EXPECT_EQ(run.exitCode, 0);
}

TEST_F(BusyProcess, HundredMegabyteSettingsFileIsSetAsideAndThePageAnswers) {
    const qint64 size = 100 * 1000 * 1000;
    const BusyRuns::SettingsStart run = BusyRuns::settingsStart(home, size);
    ASSERT_TRUE(run.failure.isEmpty()) << run.failure.toStdString();
    std::printf("100 MB settings file: the settings page answered %lld ms after the start\n",
                (long long)run.answeredAtMs);
    EXPECT_EQ(run.setAsideBytes, size);
    EXPECT_LT(run.storeBytes, 1024 * 1024);
    EXPECT_GE(run.quitMs, 0);
}
