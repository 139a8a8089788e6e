#pragma once

#include <QString>

#include <functional>

// Where the screen saver's log lines go; the view takes one so tests can read them.
using WallLogSink = std::function<void(const QString&)>;

// Writes one line to the system log (ident "com.murvale.wall") and to standard error, where
// XScreenSaver collects what its hacks print. There is no log file.
void wallInfo(const QString& message);
