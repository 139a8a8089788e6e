#pragma once

#include <QString>

#include <optional>

// Runs one AppleScript through osascript and waits for it, at most `timeout` seconds, after
// which the script is asked to terminate. The reply is standard output as it came (not trimmed),
// and only a run that ends with status 0 and answers in UTF-8 has one. Never on the main thread.
std::optional<QString> runOsascript(const QString& script, double timeout);

// The texts of the scripts addressed to Apple Music and System Events.
namespace AppleScript {

// The Music command behind the guard that returns an empty reply when Music is not running.
QString guardedCommand(const QString& command);
QString trackQuery();
QString playingQuery();
// The query that writes the current track's first artwork into `path` when the track belongs to
// `album`, answering "ok".
QString artworkQuery(const QString& album, const QString& path);
// Text made safe inside an AppleScript string literal: backslashes doubled, then quotes escaped.
QString escaped(const QString& text);

} // namespace AppleScript
