#pragma once

#include "wall/WallLog.h"

#include <QStringList>

// Finds the covers the application cached: the first root whose folders hold images wins.
namespace WallCoverList {

// The user database's home + ".local/share/Murvale/covers", then the data folder that
// XDG_DATA_HOME names + "Murvale/covers". The first is skipped when the user has no home.
QStringList candidateRoots();

// Absolute paths of the cover files under the first root that yields any, newest first, one
// per album. Logs what it found through `log`.
QStringList load(const QStringList& roots, const WallLogSink& log);

// The album identity of a file name: the second of exactly two non-empty "-" pieces of the
// name without its extension, or empty when the name has another shape.
QString albumIdentity(const QString& fileName);

} // namespace WallCoverList
