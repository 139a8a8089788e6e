#pragma once

#include <QString>

#include <functional>

// The system log. A message is always passed as data, never as a format.
namespace SystemLog {

// To syslog, and to standard error too when that is a terminal.
void info(const QString& message);
// Tests capture what would reach the system log (syslog and terminal); an empty function
// restores them.
void setSinkForTests(std::function<void(const QString&)> sink);

} // namespace SystemLog
