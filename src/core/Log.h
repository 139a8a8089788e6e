#pragma once

#include <QString>

// The program's one log: "app.log" in the data folder, mirrored to the system log.
class Log {
public:
    // Returns at once; the file write happens on the log's own queue.
    static void info(const QString& message);

    // Waits until every line submitted so far is written (at exit, and in tests).
    static void flush();
    // Drops the open file handle, as a fresh process would not have one.
    static void resetForTests();

    static constexpr qint64 rotateAbove = 8388608;
};
