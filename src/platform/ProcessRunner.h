#pragma once

#include "base/Result.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

struct ProcessOptions {
    // Seconds after which the process is asked to terminate (then killed 1 s later); zero or less
    // for none. Both run on the time source (Clock), so tests pass them in virtual time.
    double timeLimit = 3.0;
    QByteArray standardInput;
    // Standard error goes to the null device unless it is wanted.
    bool captureStandardError = false;
    std::optional<QProcessEnvironment> environment;
    QString workingDirectory;
};

struct ProcessResult {
    bool started = false;
    bool timedOut = false;
    bool crashed = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    QString errorText;

    // A run counts only when it ended by itself with status 0.
    bool succeeded() const { return started && !timedOut && !crashed && exitCode == 0; }
};

// Runs a program with an argument list, never through a shell, and waits for it on the calling
// thread (never the main thread).
namespace ProcessRunner {

ProcessResult run(const QString& program, const QStringList& arguments,
                  const ProcessOptions& options = {});

// Starts a program that outlives this process, in a session of its own, with its standard
// streams on the null device; nothing waits for it. Gives its process identifier, or why it could
// not start.
Result<qint64> startDetached(const QString& program, const QStringList& arguments);

} // namespace ProcessRunner
