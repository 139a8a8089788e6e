#include "base/StreamProcess.h"

#include "base/Dispatch.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// One read never takes more, so a writer that never stops cannot hold the main thread.
constexpr int maxChunkBytes = 1024 * 1024;

// Main thread only.
QList<QPointer<QProcess>>& orphans() {
    static QList<QPointer<QProcess>> list;
    return list;
}

} // namespace

StreamProcess::StreamProcess(const QString& program, const QStringList& arguments)
    : process_(new QProcess(QCoreApplication::instance())) {
    process_->setProgram(program);
    process_->setArguments(arguments);
    process_->setStandardInputFile(QProcess::nullDevice());
    // Standard output is a pipe of our own (see start): QProcess would read it without bound.
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process_, &QProcess::finished, process_,
                     [this](int code, QProcess::ExitStatus) {
                         endStatus_ = code;
                         finishWhenDrained();
                     });
}

StreamProcess::~StreamProcess() {
    QObject::disconnect(process_, nullptr, process_, nullptr);
    // A child still writing then ends on a broken pipe rather than filling one nobody reads.
    closePipe();
    if (process_->state() == QProcess::NotRunning) {
        process_->deleteLater();
        return;
    }
    QProcess* orphan = process_;
    QObject::connect(orphan, &QProcess::finished, orphan, &QObject::deleteLater);
    orphan->terminate();
    QPointer<QProcess> guard(orphan);
    orphans().removeAll(nullptr);
    orphans().append(guard);
    MainQueue::after(2.0, [guard] {
        if (guard && guard->state() != QProcess::NotRunning) guard->kill();
    });
}

bool StreamProcess::start(QString* error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // A bigger pipe means fewer wake-ups for lines of megabytes; the default works too.
    ::fcntl(fds[0], F_SETPIPE_SZ, maxChunkBytes);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    const int writeFd = fds[1];
    process_->setChildProcessModifier([writeFd] {
        if (writeFd == STDOUT_FILENO)
            ::fcntl(writeFd, F_SETFD, 0);
        else
            ::dup2(writeFd, STDOUT_FILENO);
    });
    process_->start(QIODevice::ReadOnly);
    const bool started = process_->waitForStarted(5000);
    ::close(writeFd);
    if (!started) {
        ::close(fds[0]);
        if (error) *error = process_->errorString();
        return false;
    }
    readFd_ = fds[0];
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] {
        if (readChunk() == Read::Ended) finishWhenDrained();
    });
    notifier_->setEnabled(!paused_);
    return true;
}

StreamProcess::Read StreamProcess::readChunk() {
    if (readFd_ < 0) return Read::Ended;
    if (paused_) return Read::Empty;
    int available = 0;
    if (::ioctl(readFd_, FIONREAD, &available) != 0) available = 0;
    // Asking for at least a little also tells the end of the stream from an empty pipe.
    QByteArray chunk(std::clamp(available, 4096, maxChunkBytes), Qt::Uninitialized);
    ssize_t got;
    do {
        got = ::read(readFd_, chunk.data(), size_t(chunk.size()));
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::Empty;
    if (got <= 0) {
        closePipe();
        return Read::Ended;
    }
    chunk.truncate(got);
    if (onOutput) onOutput(chunk);
    return Read::Chunk;
}

void StreamProcess::finishWhenDrained() {
    if (!endStatus_ || paused_) return;
    // Output still in the pipe belongs before the end. Bounded: a descendant that kept the pipe
    // open could write forever.
    for (int i = 0; i < 64 && readChunk() == Read::Chunk; ++i) {
        if (paused_) return;
    }
    const int status = *endStatus_;
    endStatus_.reset();
    if (onFinished) onFinished(status);
}

void StreamProcess::closePipe() {
    if (notifier_) {
        // Possibly inside its own signal: let it go later.
        notifier_->setEnabled(false);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = -1;
}

void StreamProcess::pauseOutput() {
    paused_ = true;
    if (notifier_) notifier_->setEnabled(false);
}

void StreamProcess::resumeOutput() {
    if (!paused_) return;
    paused_ = false;
    if (notifier_) notifier_->setEnabled(true);
    finishWhenDrained();
}

bool StreamProcess::isRunning() const {
    return process_->state() != QProcess::NotRunning;
}

qint64 StreamProcess::processId() const {
    return process_->processId();
}

void StreamProcess::terminate() {
    if (isRunning()) process_->terminate();
}

void StreamProcess::kill() {
    if (isRunning()) process_->kill();
}

void StreamProcess::finishOrphans(int msecs) {
    for (const QPointer<QProcess>& orphan : std::as_const(orphans())) {
        if (!orphan || orphan->state() == QProcess::NotRunning) continue;
        if (!orphan->waitForFinished(msecs)) {
            orphan->kill();
            orphan->waitForFinished(1000);
        }
    }
    orphans().clear();
}
