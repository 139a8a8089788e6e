/*
 * Runs small shell scripts from a temporary home to test argument passing, exit status, captured
 * output and the time limit, then how tool paths are looked up. Since run blocks until its child
 * has ended, the time limit test calls it on a queue and moves a virtual clock from its own
 * thread. The children live in real time, so that test waits for a sign from each child before it
 * touches the clock.
 */
#include "base/ProcessRunner.h"
#include "base/Dispatch.h"
#include "base/ToolPaths.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QFile>

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {
QString script(const TempHome& home, const QString& name, const QByteArray& body) {
    const QString path = home.path() + "/" + name;
    writeFile(path, "#!/bin/sh\n" + body);
    // Without the execute bit the script could not be started by its path.
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeUser);
    return path;
}
} // namespace

using ProcessRunnerTest = TempHomeTest;

TEST_F(ProcessRunnerTest, ArgumentsAreNotInterpretedByAShell) {
    // Prints a bar after each argument and then copies its input, so the output shows where
    // arguments end: "a b" stays one, and "$(touch pwned)" stays text.
    const QString echo = script(home, "echo.sh", "printf '%s|' \"$@\"; cat\n");
    ProcessOptions options;
    options.standardInput = "input";
    const auto result = ProcessRunner::run(echo, {"a b", "$(touch pwned)", "'q'"}, options);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "a b|$(touch pwned)|'q'|input");
    EXPECT_FALSE(QFile::exists(home.path() + "/pwned"));
}

TEST_F(ProcessRunnerTest, OnlyExitStatusZeroSucceeds) {
    const auto failing =
        ProcessRunner::run(script(home, "fail.sh", "echo out; echo err >&2; exit 3\n"), {});
    EXPECT_TRUE(failing.started);
    EXPECT_FALSE(failing.succeeded());
    EXPECT_EQ(failing.exitCode, 3);
    EXPECT_TRUE(failing.standardError.isEmpty()); // discarded unless asked for

    ProcessOptions withErrors;
    withErrors.captureStandardError = true;
    const auto captured = ProcessRunner::run(home.path() + "/fail.sh", {}, withErrors);
    EXPECT_EQ(captured.standardError, "err\n");

    // started tells a program that could not be run from one that ran and failed, like the script
    // with status 3 above.
    const auto missing = ProcessRunner::run(home.path() + "/nothing-here", {});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.succeeded());
}

// The limit and the grace before the kill run in virtual time: a child that ignores the polite
// request is killed one second later.
TEST_F(ProcessRunnerTest, TimeLimitTerminatesTheProcess) {
    auto clock = VirtualClock::install();
    struct Case {
        const char* body;
        double graceUsed;
    };
    // Each child touches the file named by its argument once it is ready to be ended.
    const QString ready = home.path() + "/ready";
    // The first child ends at the polite request; exec puts sleep in the shell's place, so the
    // signal reaches it directly. The second ignores TERM and sets its trap before touching the
    // file, so the request cannot come too early and only the kill ends it.
    for (const Case& c :
         {Case{"echo started; touch \"$1\"; exec sleep 30\n", 0},
          Case{"trap '' TERM; echo started; touch \"$1\"; while :; do sleep 0.05; done\n", 1}}) {
        // A file left by the previous child would end the wait below before the new one is ready.
        QFile::remove(ready);
        const QString slow = script(home, "slow.sh", c.body);
        ProcessOptions options;
        options.timeLimit = 3;
        std::promise<ProcessResult> promise;
        auto result = promise.get_future();
        GlobalQueue::async(QoS::Utility,
                           [&] { promise.set_value(ProcessRunner::run(slow, {ready}, options)); });
        for (int i = 0; i < 1000 && !QFile::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(QFile::exists(ready));
        // Settling waits for a runner that is busy ending its child, so a glance suffices.
        auto done = [&] {
            return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        // With a limit of 3 the child still runs at 2.9 and is asked to end at 3.0. The stubborn
        // one lasts until 4.0.
        clock->advance(2.9);
        EXPECT_FALSE(done()) << c.body;
        clock->advance(0.1);
        if (c.graceUsed > 0) {
            EXPECT_FALSE(done()) << c.body;
            clock->advance(c.graceUsed);
        }
        ASSERT_TRUE(result.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        const ProcessResult r = result.get();
        EXPECT_TRUE(r.timedOut);
        EXPECT_FALSE(r.succeeded());
        // Output written before the limit is kept.
        EXPECT_EQ(r.standardOutput, "started\n");
    }
    clock->settle();
    VirtualClock::uninstall();
}

TEST_F(ProcessRunnerTest, ToolPathsHonourEnvironmentOverrides) {
    EXPECT_TRUE(ToolPaths::path("osascript").isEmpty());
    EXPECT_TRUE(ToolPaths::path("log").isEmpty());
    EXPECT_EQ(ToolPaths::path("sh"), "/bin/sh");
    const QString fake = script(home, "fake-osascript", "exit 0\n");
    // The variable is MURVALE_TOOL_ and the tool's name in capitals. It is unset afterwards
    // because the environment belongs to the whole process.
    qputenv("MURVALE_TOOL_OSASCRIPT", fake.toUtf8());
    EXPECT_EQ(ToolPaths::path("osascript"), fake);
    EXPECT_EQ(ToolPaths::executable("osascript"), fake);
    qunsetenv("MURVALE_TOOL_OSASCRIPT");
    // executable also looks at the file: an override that points to nothing gives an empty path.
    qputenv("MURVALE_TOOL_PLUGINKIT", (home.path() + "/absent").toUtf8());
    EXPECT_TRUE(ToolPaths::executable("pluginkit").isEmpty());
    qunsetenv("MURVALE_TOOL_PLUGINKIT");
}
