#include "platform/ProcessRunner.h"
#include "platform/ToolPaths.h"
#include "support/TempHome.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {
QString script(const TempHome& home, const QString& name, const QByteArray& body) {
    const QString path = home.path() + "/" + name;
    writeFile(path, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeUser);
    return path;
}
} // namespace

using ProcessRunnerTest = TempHomeTest;

TEST_F(ProcessRunnerTest, ArgumentsAreNotInterpretedByAShell) {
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

    const auto missing = ProcessRunner::run(home.path() + "/nothing-here", {});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.succeeded());
}

TEST_F(ProcessRunnerTest, TimeLimitTerminatesTheProcess) {
    const QString slow = script(home, "slow.sh", "echo started; exec sleep 30\n");
    ProcessOptions options;
    options.timeLimit = 0.3;
    const auto result = ProcessRunner::run(slow, {}, options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "started\n");
}

TEST_F(ProcessRunnerTest, ToolPathsHonourEnvironmentOverrides) {
    EXPECT_EQ(ToolPaths::path("osascript"), "/usr/bin/osascript");
    EXPECT_EQ(ToolPaths::path("sh"), "/bin/sh");
    const QString fake = script(home, "fake-osascript", "exit 0\n");
    qputenv("MURVALE_TOOL_OSASCRIPT", fake.toUtf8());
    EXPECT_EQ(ToolPaths::path("osascript"), fake);
    EXPECT_EQ(ToolPaths::executable("osascript"), fake);
    qunsetenv("MURVALE_TOOL_OSASCRIPT");
    qputenv("MURVALE_TOOL_PLUGINKIT", (home.path() + "/absent").toUtf8());
    EXPECT_TRUE(ToolPaths::executable("pluginkit").isEmpty());
    qunsetenv("MURVALE_TOOL_PLUGINKIT");
}
