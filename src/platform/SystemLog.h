#pragma once

#include <QString>

#include <functional>

// The system log. A message is always passed as data, never as a format.
namespace SystemLog {

void info(const QString& message);
// Tests capture what would reach the system log; an empty function restores syslog.
void setSinkForTests(std::function<void(const QString&)> sink);

} // namespace SystemLog
