#include "covers/CoverFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace CoverFiles {

namespace {

std::mutex hookMutex;
std::function<void(qint64)> writeHook;

std::function<void(qint64)> currentHook() {
    std::lock_guard lock(hookMutex);
    return writeHook;
}

constexpr qint64 chunkSize = 65536;

} // namespace

std::optional<QString> writeAtomically(const QString& path, const QByteArray& bytes) {
    const QFileInfo target(path);
    QTemporaryFile temp(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                        QStringLiteral(".XXXXXX.tmp"));
    if (!temp.open()) return temp.errorString();
    // A temporary file is private to its owner; a cover is an ordinary file.
    temp.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    const auto hook = currentHook();
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 n = std::min(chunkSize, qint64(bytes.size()) - written);
        if (temp.write(bytes.constData() + written, n) != n) return temp.errorString();
        written += n;
        if (hook) {
            temp.flush();
            hook(written);
        }
    }
    if (!temp.flush()) return temp.errorString();
    // On disk before the name points at it, so a power cut cannot leave a short file behind.
    if (::fsync(temp.handle()) != 0) return QString::fromLocal8Bit(std::strerror(errno));
    const QByteArray from = QFile::encodeName(temp.fileName());
    const QByteArray to = QFile::encodeName(target.absoluteFilePath());
    temp.close();
    // rename(2) replaces the target in one step, which QFile::rename does not.
    if (std::rename(from.constData(), to.constData()) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    temp.setAutoRemove(false);
    return std::nullopt;
}

std::optional<QString> remove(const QString& path) {
    QFile file(path);
    if (file.remove()) return std::nullopt;
    return file.errorString();
}

std::optional<QString> move(const QString& from, const QString& to) {
    QFile file(from);
    if (file.rename(to)) return std::nullopt;
    return file.errorString();
}

bool exists(const QString& path) {
    const QFileInfo info(path);
    return (info.exists() && !info.isDir()) || info.isSymLink();
}

bool isBareFileName(const QString& name) {
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(u'/') && !name.contains(QChar(0));
}

void setWriteHookForTests(std::function<void(qint64)> hook) {
    std::lock_guard lock(hookMutex);
    writeHook = std::move(hook);
}

} // namespace CoverFiles
