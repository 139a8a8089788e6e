#include "wall/WallLog.h"

#include <cstdio>
#include <mutex>
#include <syslog.h>

void wallInfo(const QString& message) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("com.murvale.wall", LOG_PID, LOG_USER); });
    const QByteArray text = message.toUtf8();
    // A fixed format: the message is data, never a format string.
    syslog(LOG_NOTICE, "%s", text.constData());
    std::fprintf(stderr, "MurvaleWall: %s\n", text.constData());
    std::fflush(stderr);
}
