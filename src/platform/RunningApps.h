#pragma once

#include <QList>
#include <QString>

#include <functional>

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

QList<RunningApplication> list();
void setProviderForTests(std::function<QList<RunningApplication>()> provider);

} // namespace RunningApps
