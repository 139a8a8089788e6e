#pragma once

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
