#include "base/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AtomicFile {

namespace {

constexpr qint64 chunkSize = 65536;
const QString temporarySuffix = QStringLiteral(".tmp");

Error failure(const QString& what, int error) {
    return Error{QString::fromLatin1(errorDomain), error,
                 what + QStringLiteral(": ") + qt_error_string(error)};
}

bool sameFile(int fd, const QByteArray& path) {
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 && ::lstat(path.constData(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The file a write to `path` replaces: a link is followed to the file it names.
QString writtenPath(const QString& path) {
    const QFileInfo info(path);
    return info.isSymLink() ? info.symLinkTarget() : info.absoluteFilePath();
}

// Creates and locks a temporary file beside `target`. The lock, held until the descriptor
// closes (also when the process dies), tells a sweep that the file is in use.
int createTemporary(const QFileInfo& target, QByteArray& name, int& error) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        name = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                                 QStringLiteral(".XXXXXX") + temporarySuffix);
        const int fd = ::mkostemps(name.data(), int(temporarySuffix.size()), O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return -1;
        }
        // A sweep may have taken the file between its creation and the lock: start again.
        if (::flock(fd, LOCK_EX) == 0 && sameFile(fd, name)) return fd;
        ::close(fd);
    }
    error = EAGAIN;
    return -1;
}

bool writeAll(int fd, const QByteArray& bytes,
              const std::function<void(qint64 written)>& afterChunk) {
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 n = std::min(chunkSize, qint64(bytes.size()) - written);
        qint64 done = 0;
        while (done < n) {
            const ssize_t r = ::write(fd, bytes.constData() + written + done, size_t(n - done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += r;
        }
        written += n;
        if (afterChunk) afterChunk(written);
    }
    return true;
}

} // namespace

Result<void> write(const QString& path, const QByteArray& bytes,
                   const std::function<void(qint64 written)>& afterChunk) {
    const QFileInfo target(writtenPath(path));
    QByteArray temporary;
    int error = 0;
    const int fd = createTemporary(target, temporary, error);
    if (fd < 0) return failure(QStringLiteral("cannot create a file beside ") + path, error);

    struct stat existing {};
    const QByteArray to = QFile::encodeName(target.absoluteFilePath());
    const mode_t mode = ::stat(to.constData(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes, afterChunk);
    // On the disk before the name points at it, so a power cut cannot leave a short file.
    ok = ok && ::fsync(fd) == 0;
    // rename(2) replaces the target in one step.
    ok = ok && std::rename(temporary.constData(), to.constData()) == 0;
    error = errno;
    if (!ok) ::unlink(temporary.constData());
    ::close(fd);
    if (!ok) return failure(QStringLiteral("cannot write ") + path, error);
    return {};
}

bool isTemporaryOf(const QString& entryName, const QString& fileName) {
    const QString prefix = u'.' + fileName + u'.';
    if (!entryName.startsWith(prefix) || !entryName.endsWith(temporarySuffix)) return false;
    const qsizetype middle = entryName.size() - prefix.size() - temporarySuffix.size();
    if (middle != 6) return false;
    for (const QChar c : entryName.mid(prefix.size(), middle)) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128)) return false;
    }
    return true;
}

int sweepTemporaries(const QString& path) {
    const QFileInfo target(writtenPath(path));
    const QDir dir = target.absoluteDir();
    int removed = 0;
    const QStringList names =
        dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QString& name : names) {
        if (!isTemporaryOf(name, target.fileName())) continue;
        const QByteArray file = QFile::encodeName(dir.filePath(name));
        const int fd = ::open(file.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Only a file no living writer holds is stale.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, file) &&
            ::unlink(file.constData()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

} // namespace AtomicFile
