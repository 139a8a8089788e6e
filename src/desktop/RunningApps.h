#pragma once

#include <QList>
#include <QString>

// A running application as the session bus shows it; what the program calls it is decided above
// this layer (PlayerIds).
struct RunningApplication {
    // The desktop entry the application names for itself; may be empty.
    QString desktopEntry;
    QString localizedName;
    // Its well-known name on the session bus, such as "org.mpris.MediaPlayer2.vlc".
    QString busName = {};
};

// The applications the user is running, as far as the program can see them. On Linux these are
// the media players present on the session bus.
namespace RunningApps {

// What is known of the players now, from memory: never waits on the bus, so any thread may ask.
// Empty until startFollowing() has been called and the bus has answered.
QList<RunningApplication> list();
// Starts following the session bus on a queue of its own; stopFollowing() ends it (before the
// application object goes away).
void startFollowing();
void stopFollowing();

} // namespace RunningApps
