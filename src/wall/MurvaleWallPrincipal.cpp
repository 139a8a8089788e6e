/*
 * Logs the process id and then the executable's path on construction, keeping no state.
 */
#include "wall/MurvaleWallPrincipal.h"

#include <QCoreApplication>

MurvaleWallPrincipal::MurvaleWallPrincipal(const WallLogSink& log) {
    log(QStringLiteral("principal init pid=%1").arg(QCoreApplication::applicationPid()));
    log(QStringLiteral("loaded from ") + QCoreApplication::applicationFilePath());
}
