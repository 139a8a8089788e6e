#include "platform/ProcessRunner.h"

#include <QProcess>

#include <algorithm>
#include <climits>

namespace ProcessRunner {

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
        process.closeWriteChannel();
    }

    const int limitMs =
        options.timeLimit > 0 ? int(std::min(options.timeLimit * 1000, double(INT_MAX))) : -1;
    if (!process.waitForFinished(limitMs)) {
        result.timedOut = true;
        process.terminate();
        if (!process.waitForFinished(1000)) {
            process.kill();
            process.waitForFinished(1000);
        }
    }
    result.standardOutput = process.readAllStandardOutput();
    if (options.captureStandardError) result.standardError = process.readAllStandardError();
    result.crashed = process.exitStatus() == QProcess::CrashExit && !result.timedOut;
    result.exitCode = process.exitCode();
    if (result.timedOut) result.errorText = QStringLiteral("time limit reached");
    return result;
}

} // namespace ProcessRunner
