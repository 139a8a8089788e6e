/*
 * Turns the outcome of each Qt or atomic-write call into an optional error text, so callers detect
 * failure by testing for a value.
 */
#include "covers/CoverFiles.h"

#include "base/AtomicFile.h"

#include <QFile>
#include <QFileInfo>

namespace CoverFiles {

std::optional<QString> writeAtomically(const QString& path, const QByteArray& bytes,
                                       const std::function<void(qint64 written)>& afterChunk) {
    const Result<void> written = AtomicFile::write(path, bytes, afterChunk);
    if (written) return std::nullopt;
    return written.error().message;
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
    // QFileInfo follows links, so exists() is false for a broken one; isSymLink() brings it back
    // in, and also admits a link to a folder.
    return (info.exists() && !info.isDir()) || info.isSymLink();
}

bool isBareFileName(const QString& name) {
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(u'/') && !name.contains(QChar(0));
}

} // namespace CoverFiles
