#include "core/Log.h"

#include "core/AppPaths.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace {

SerialQueue& queue() {
    static auto* q = new SerialQueue(QStringLiteral("murvale.log"));
    return *q;
}

// Touched only on the log queue.
std::unique_ptr<QFile> residentHandle;

void closeResidentHandle() {
    residentHandle.reset();
}

bool appendLocked(const QByteArray& bytes, const QString& target) {
    if (residentHandle && !QFileInfo::exists(target)) closeResidentHandle();
    if (!residentHandle) {
        auto handle = std::make_unique<QFile>(target);
        // Unbuffered: a line whose write failed must not linger in a buffer that closing the
        // handle would flush, or the retry would write it twice.
        if (!handle->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return false;
        residentHandle = std::move(handle);
    }
    return residentHandle->write(bytes) == bytes.size();
}

void writeLine(const QByteArray& bytes) {
    AppPaths::ensureDirs();
    const QString target = AppPaths::logFile();
    const QFileInfo info(target);
    if (info.exists() && info.size() > Log::rotateAbove) {
        closeResidentHandle();
        const QString older = AppPaths::supportDir() + QStringLiteral("/app.1.log");
        QFile::remove(older);
        QFile::rename(target, older);
    }
    if (!appendLocked(bytes, target)) {
        closeResidentHandle();
        appendLocked(bytes, target);
    }
}

} // namespace

void Log::info(const QString& message) {
    const auto stamp = QDateTime::fromMSecsSinceEpoch(qint64(Clock::now() * 1000))
                           .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QByteArray line = (u'[' + stamp + QStringLiteral("] ") + message + u'\n').toUtf8();
    queue().async([line = std::move(line)] { writeLine(line); });
    SystemLog::info(message);
}

void Log::flush() {
    queue().drain();
}

void Log::resetForTests() {
    queue().sync([] { closeResidentHandle(); });
}
