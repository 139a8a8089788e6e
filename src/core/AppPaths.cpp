/*
 * Derives the program's data paths from the user's data directory and creates the folders on
 * demand.
 */
#include "core/AppPaths.h"

#include "core/LegacyMigration.h"

#include <QDir>
#include <QStandardPaths>

namespace AppPaths {

QString applicationSupportDir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString supportDir() {
    return applicationSupportDir() + QStringLiteral("/Murvale");
}
QString coversDir() {
    return supportDir() + QStringLiteral("/covers");
}
QString coversPoolDir() {
    return coversDir() + QStringLiteral("/pool");
}
QString coversPlayedDir() {
    return coversDir() + QStringLiteral("/played");
}
QString promptsDir() {
    return supportDir() + QStringLiteral("/prompts");
}
QString logFile() {
    return supportDir() + QStringLiteral("/app.log");
}

void ensureDirs() {
    // Must come before the mkpath calls: the migration skips names already present in the new
    // folder, so an empty covers folder made first would keep the old one from moving.
    LegacyMigration::runIfNeeded();
    QDir dir;
    for (const QString& path :
         {supportDir(), coversDir(), coversPoolDir(), coversPlayedDir(), promptsDir()}) {
        dir.mkpath(path);
    }
}

} // namespace AppPaths
