#pragma once

#include <QList>
#include <QString>

struct RunningApplication;

// The key of a player's settings switch: "music", "netease", "qq" or "other".
QString sourceKey(const QString& bundleId);
// The player's name as the popover shows it, among the players running now.
QString sourceDisplayName(const QString& bundleId, const QList<RunningApplication>& running);

// How a Linux player is known to the rest of the program.
namespace PlayerIds {

// Apple Music, which some features ask directly.
inline const QString appleMusic = QStringLiteral("com.apple.Music");

// The identifier for a player with this desktop entry (or, without one, this MPRIS bus name, with
// or without the "org.mpris.MediaPlayer2." prefix): the players the program has switches for get
// their known identifiers, every other player keeps its own name.
QString bundleIdFor(const QString& desktopEntry, const QString& busName);
QString bundleIdFor(const RunningApplication& app);

} // namespace PlayerIds
