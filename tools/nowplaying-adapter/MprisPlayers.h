#pragma once

#include <QDBusConnection>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// The parts of MPRIS (org.mpris.MediaPlayer2 on the session bus) the helper needs.
namespace Mpris {

inline const QString prefix = QStringLiteral("org.mpris.MediaPlayer2.");
inline const QString objectPath = QStringLiteral("/org/mpris/MediaPlayer2");
inline const QString rootInterface = QStringLiteral("org.mpris.MediaPlayer2");
inline const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");

// Where a running stream tells which player it follows.
inline const QString adapterService = QStringLiteral("org.murvale.NowPlayingAdapter");
inline const QString adapterPath = QStringLiteral("/org/murvale/NowPlayingAdapter");

// An a{sv} value in whichever form QtDBus handed it over.
QVariantMap toMap(const QVariant& value);
// A string, or a list of strings joined with ", " (xesam:artist is a list).
QString text(const QVariant& value);

// Performs a now-playing command number on the player a running stream follows; without a stream,
// on the player that is playing (else a paused one, else any): 0 play, 1 pause, 2 play/pause, 3
// stop, 4 next, 5 previous. Returns the exit status.
int send(QDBusConnection bus, const QString& number);

} // namespace Mpris
