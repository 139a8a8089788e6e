#pragma once

#include <QList>
#include <QString>

#include <functional>

struct RunningApplication {
    QString bundleId;
    QString localizedName;
};

// The applications the user is running, as far as the program can see them. On Linux these are
// the media players present on the session bus.
namespace RunningApps {

QList<RunningApplication> list();
void setProviderForTests(std::function<QList<RunningApplication>()> provider);

} // namespace RunningApps

// How a Linux player is known to the rest of the program.
namespace PlayerIds {

// The identifier for a player with this desktop entry (or, without one, this MPRIS bus name
// suffix): the players the program has switches for get their known identifiers, every other
// player keeps its own name.
QString bundleIdFor(const QString& desktopEntry, const QString& busSuffix);

} // namespace PlayerIds
