#include "base/SystemLog.h"

#include "base/Clock.h"

#include <QDateTime>

#include <algorithm>
#include <mutex>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

struct Sink {
    std::mutex mutex;
    std::vector<SystemLog::Capture*> captures;
};

// Never destroyed: threads that are never joined may still log during static destruction.
Sink& sink() {
    static auto* s = new Sink;
    return *s;
}

// As the system log call it stands in for, a terminal sees each line too, so that `make run`
// shows what the program says.
void copyToTerminal(const QByteArray& message) {
    if (isatty(STDERR_FILENO) != 1) return;
    const QByteArray line = QDateTime::fromMSecsSinceEpoch(qint64(Clock::now() * 1000))
                                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                                .toUtf8() +
                            " Murvale[" + QByteArray::number(qint64(getpid())) + "] " + message +
                            '\n';
    // In one call where the terminal takes it, so lines from several threads do not interleave.
    qsizetype written = 0;
    while (written < line.size()) {
        const ssize_t n =
            ::write(STDERR_FILENO, line.constData() + written, size_t(line.size() - written));
        if (n <= 0) return;
        written += n;
    }
}

} // namespace

namespace SystemLog {

void info(const QString& message) {
    {
        Sink& s = sink();
        std::lock_guard lock(s.mutex);
        if (!s.captures.empty()) {
            s.captures.back()->sink_(message);
            return;
        }
    }
    const QByteArray bytes = message.toUtf8();
    syslog(LOG_USER | LOG_INFO, "%s", bytes.constData());
    copyToTerminal(bytes);
}

Capture::Capture(std::function<void(const QString&)> lines) : sink_(std::move(lines)) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.captures.push_back(this);
}

Capture::~Capture() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.captures.erase(std::find(s.captures.begin(), s.captures.end(), this));
}

} // namespace SystemLog
