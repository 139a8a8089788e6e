#pragma once

#include <QString>

// The program's one log: "app.log" in the data folder, mirrored to the system log.
class Log {
public:
    // Returns at once; the file write happens on the log's own thread. While more than
    // `backlogLimit` bytes of lines wait for the disk, further lines are dropped (the system-log
    // copy still goes out) and one line saying how many takes their place.
    static void info(const QString& message);

    // Waits until every line submitted so far is written, at most `maxSeconds` on the time source
    // when it is not negative (at exit). True when everything was written.
    static bool flush(double maxSeconds = -1);
    // The last step of the program's way out: what waits is written for at most `maxSeconds`,
    // then the log's thread ends. Later lines reach the system log only.
    static void close(double maxSeconds);

    static constexpr qint64 rotateAbove = 8388608;
    static constexpr qint64 backlogLimit = 1024 * 1024;
};
