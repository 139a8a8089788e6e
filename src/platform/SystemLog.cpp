/*
 * Hands each message to a replacement sink if one is set, otherwise to syslog as UTF-8.
 */
#include "platform/SystemLog.h"

#include <mutex>
#include <syslog.h>

namespace {
std::mutex sinkMutex;
std::function<void(const QString&)>& sink() {
    // Never deleted, so logging during static destruction still works.
    static auto* s = new std::function<void(const QString&)>;
    return *s;
}
} // namespace

namespace SystemLog {

void info(const QString& message) {
    {
        std::lock_guard lock(sinkMutex);
        if (sink()) {
            // Runs under the lock: a sink must not call info itself.
            sink()(message);
            return;
        }
    }
    const QByteArray bytes = message.toUtf8();
    syslog(LOG_USER | LOG_INFO, "%s", bytes.constData());
}

void setSinkForTests(std::function<void(const QString&)> replacement) {
    std::lock_guard lock(sinkMutex);
    sink() = std::move(replacement);
}

} // namespace SystemLog
