/*
 * Runs a child process to its end on the calling thread and collects its output, or launches one
 * detached. A run goes through start, optional input, waiting and, past the time limit, terminate
 * and then kill; the output gathered up to then is returned in either case.
 */
#include "base/ProcessRunner.h"

#include "base/Clock.h"

#include <QProcess>

#include <limits>

namespace ProcessRunner {

namespace {
constexpr int pollMs = 20;
}

ProcessResult run(const QString& program, const QStringList& arguments,
                  const ProcessOptions& options) {
    ProcessResult result;
    if (program.isEmpty()) {
        result.errorText = QStringLiteral("no program");
        return result;
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (options.environment) process.setProcessEnvironment(*options.environment);
    if (!options.workingDirectory.isEmpty()) process.setWorkingDirectory(options.workingDirectory);
    if (!options.captureStandardError) process.setStandardErrorFile(QProcess::nullDevice());
    // With the null device a child that reads its input sees the end at once instead of waiting
    // for data.
    if (options.standardInput.isEmpty()) process.setStandardInputFile(QProcess::nullDevice());

    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(5000)) {
        result.errorText = process.errorString();
        return result;
    }
    result.started = true;
    if (!options.standardInput.isEmpty()) {
        process.write(options.standardInput);
        process.waitForBytesWritten(1000);
        // Gives the child end of input; a program that reads to the end would otherwise run into
        // the time limit.
        process.closeWriteChannel();
    }

    // Both limits run on the time source; the child is watched in short slices meanwhile.
    auto waitForExit = [&process](const TimedWait& limit) {
        TimedWait::Idle idle(limit);
        for (;;) {
            // waitForFinished() also returns false for a process that has already ended, hence the
            // look at the state. While waiting it takes in the child's output, so a full pipe does
            // not stall the child.
            if (process.waitForFinished(pollMs) || process.state() == QProcess::NotRunning)
                return true;
            if (limit.limitPassed()) return false;
        }
    };
    const double limit =
        options.timeLimit > 0 ? options.timeLimit : std::numeric_limits<double>::infinity();
    // With a limit of 3 s, terminate comes after 3 s and kill 1 s later if the child is still
    // there; the last wait, for the killed child, is at most 1000 ms of real time.
    if (!waitForExit(TimedWait(limit))) {
        result.timedOut = true;
        process.terminate();
        if (!waitForExit(TimedWait(1.0))) {
            process.kill();
            process.waitForFinished(1000);
        }
    }
    result.standardOutput = process.readAllStandardOutput();
    if (options.captureStandardError) result.standardError = process.readAllStandardError();
    // A child ended by our own signal also reports CrashExit; that counts as a timeout, not a
    // crash.
    result.crashed = process.exitStatus() == QProcess::CrashExit && !result.timedOut;
    result.exitCode = process.exitCode();
    if (result.timedOut) result.errorText = QStringLiteral("time limit reached");
    return result;
}

Result<qint64> startDetached(const QString& program, const QStringList& arguments) {
    if (program.isEmpty())
        return Error{QStringLiteral("ProcessRunner"), 1, QStringLiteral("no program")};
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        return Error{QStringLiteral("ProcessRunner"), 2, process.errorString()};
    return pid;
}

} // namespace ProcessRunner
