#pragma once

#include <QString>

// Play/pause and next track for whichever player reports: Apple Music by AppleScript, every other
// player through the now-playing adapter's "send" command. Each call blocks its (background)
// thread for at most about 3 s and reports only to the log.
namespace MusicControl {

void togglePlayPause(const QString& bundleId);
void nextTrack(const QString& bundleId);

} // namespace MusicControl
