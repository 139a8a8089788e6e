#pragma once

#include <QString>

// The data folder and the folders inside it. Paths are computed on each access.
namespace AppPaths {

// The user's application-data directory ($XDG_DATA_HOME, default ~/.local/share).
QString applicationSupportDir();
QString supportDir();
QString coversDir();
QString coversPoolDir();
QString coversPlayedDir();
QString promptsDir();
QString logFile();

// Creates the folders (running the one-time migration first); never fails visibly.
void ensureDirs();

} // namespace AppPaths
