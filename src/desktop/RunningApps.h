#pragma once

#include "base/RunningApplication.h"

#include <QList>
#include <QString>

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
