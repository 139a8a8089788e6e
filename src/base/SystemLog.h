#pragma once

#include <QString>

#include <functional>

// The system log. A message is always passed as data, never as a format.
namespace SystemLog {

// To syslog, and to standard error too when that is a terminal; to the newest capture instead
// while there is one.
void info(const QString& message);

// For as long as it lives, the lines meant for the system log (syslog and terminal) go to `lines`
// instead: a process that keeps its own record of them, or wants them quiet, makes one. The
// newest capture alive takes the lines.
class Capture {
public:
    explicit Capture(std::function<void(const QString&)> lines);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

private:
    friend void info(const QString& message);
    std::function<void(const QString&)> sink_;
};

} // namespace SystemLog
