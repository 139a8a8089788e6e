/*
 * Reads a store's file under a size limit and hands back its bytes or its JSON object, or an error
 * whose code decides what happens to the file. Both loading paths sweep leftover temporaries, read
 * through readBytes(), then try to move a file of the wrong kind or size aside. Saving encodes
 * first and checks the limit before AtomicFile is called. Nothing is cached between calls, and no
 * file stays open.
 */
#include "base/JsonFile.h"

#include "base/AtomicFile.h"
#include "base/SystemLog.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes a descriptor when the read ends, however it ends.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

JsonFile::JsonFile(QString path, QJsonDocument::JsonFormat format, qint64 maxBytes)
    : path_(std::move(path)), format_(format), maxBytes_(maxBytes) {}

Error JsonFile::error(Code code, const QString& why) const {
    return Error{QString::fromLatin1(errorDomain), code, path_ + QStringLiteral(": ") + why};
}

Result<QByteArray> JsonFile::readBytes() const {
    const QByteArray name = QFile::encodeName(path_);
    // Looked at before it is opened: opening a FIFO for reading waits for a writer, and a device
    // can be read for ever.
    struct stat named {};
    // stat follows links, so a link to a regular file passes and a link to a FIFO is turned away
    // below.
    if (::stat(name.constData(), &named) != 0) {
        const int code = errno;
        if (code == ENOENT) return error(Missing, QStringLiteral("no such file"));
        return error(Unreadable, qt_error_string(code));
    }
    // A folder is only unreadable: it is nothing a store would have written, and it stays.
    if (S_ISDIR(named.st_mode)) return error(Unreadable, qt_error_string(EISDIR));
    if (!S_ISREG(named.st_mode)) return error(NotAFile, QStringLiteral("not a regular file"));
    if (named.st_size > maxBytes_)
        return error(TooLarge, QStringLiteral("larger than %1 bytes").arg(maxBytes_));

    // Non-blocking in case the name was swapped for something else since the look.
    Descriptor file{::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) {
        const int code = errno;
        if (code == ENOENT) return error(Missing, QStringLiteral("no such file"));
        return error(Unreadable, qt_error_string(code));
    }
    // The name may lead elsewhere by now, so the type is tested again on the descriptor, which
    // stays with the file that was opened.
    struct stat opened {};
    if (::fstat(file.fd, &opened) != 0) return error(Unreadable, qt_error_string(errno));
    if (!S_ISREG(opened.st_mode)) return error(NotAFile, QStringLiteral("not a regular file"));

    // At most one byte past the limit: a file that grows while it is read stops there.
    QByteArray bytes;
    // The extra byte lets a file of unchanged size end without growing the buffer: 100 bytes get a
    // buffer of 101, so once they are in, the next read returns 0. It also keeps the buffer from
    // being empty, which the doubling below relies on.
    bytes.resize(qsizetype(std::min<qint64>(opened.st_size, maxBytes_) + 1));
    qint64 total = 0;
    for (;;) {
        if (total == bytes.size()) {
            // A full buffer past the limit proves the file too large; otherwise it doubles, capped
            // at one byte over the limit. With a limit of 1000, a full 600 grows to 1001, not
            // 1200.
            if (total > maxBytes_) break;
            bytes.resize(qsizetype(std::min<qint64>(total * 2, maxBytes_ + 1)));
        }
        const ssize_t n = ::read(file.fd, bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error(Unreadable, qt_error_string(errno));
        if (n == 0) break;
        total += n;
    }
    if (total > maxBytes_)
        return error(TooLarge, QStringLiteral("larger than %1 bytes").arg(maxBytes_));
    bytes.truncate(qsizetype(total));
    return bytes;
}

Result<QJsonObject> JsonFile::read() const {
    const Result<QByteArray> text = readBytes();
    if (!text) return text.error();
    const QByteArray& bytes = text.value();
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse);
    // An array parses without error yet is no object, so both conditions are needed.
    if (parse.error == QJsonParseError::NoError && document.isObject()) return document.object();
    return error(NotAnObject, parse.error != QJsonParseError::NoError
                                  ? parse.errorString()
                                  : QStringLiteral("not a JSON object"));
}

Result<QJsonObject> JsonFile::load() const {
    AtomicFile::sweepTemporaries(path_);
    Result<QJsonObject> object = read();
    if (!object) {
        // Missing and Unreadable leave the file where it is, as setAsideUnusable() ignores them.
        // The caller gets the error even when the file has been moved.
        if (object.error().code == NotAnObject)
            setAside();
        else
            setAsideUnusable(object.error());
    }
    return object;
}

Result<QByteArray> JsonFile::loadText() const {
    AtomicFile::sweepTemporaries(path_);
    Result<QByteArray> text = readBytes();
    if (!text) setAsideUnusable(text.error());
    return text;
}

void JsonFile::setAsideUnusable(const Error& why) const {
    if (why.code != NotAFile && why.code != TooLarge) return;
    // Out of the way, so that the next save writes a regular file in its place.
    const Result<void> moved = setAside();
    SystemLog::info(
        (why.code == NotAFile
             ? QStringLiteral("存储文件不是普通文件，未读取")
             : QStringLiteral("存储文件超过大小上限（%1 字节），未读取").arg(maxBytes_)) +
        (moved ? QStringLiteral("，已移到 ") + badPath()
               : QStringLiteral("，也未能移开（") + moved.error().message + QStringLiteral("）")) +
        QStringLiteral("：") + path_);
}

Result<void> JsonFile::setAside() const {
    const QByteArray from = QFile::encodeName(path_);
    const QByteArray to = QFile::encodeName(badPath());
    // rename(2) replaces an older copy in the same step.
    if (std::rename(from.constData(), to.constData()) == 0) return {};
    // Saved before the message is built, since those calls may change errno. The code in this
    // error is that errno, not a value of Code.
    const int code = errno;
    return Error{QString::fromLatin1(errorDomain), code,
                 path_ + QStringLiteral(": cannot set aside: ") + qt_error_string(code)};
}

Result<void> JsonFile::save(const QJsonObject& object) const {
    return saveEncoded(encode(object));
}

QByteArray JsonFile::encode(const QJsonObject& object) const {
    return QJsonDocument(object).toJson(format_);
}

Result<void> JsonFile::saveEncoded(const QByteArray& bytes) const {
    // A size equal to the limit passes here and in readBytes(), so the two agree on what can be
    // loaded back.
    if (bytes.size() > maxBytes_) {
        return Error{QString::fromLatin1(errorDomain), TooLarge,
                     path_ + QStringLiteral(": not written: %1 bytes, more than %2")
                                 .arg(bytes.size())
                                 .arg(maxBytes_)};
    }
    return AtomicFile::write(path_, bytes);
}

Result<void> JsonFile::remove() const {
    if (::unlink(QFile::encodeName(path_).constData()) == 0 || errno == ENOENT) return {};
    const int code = errno;
    return Error{QString::fromLatin1(errorDomain), code,
                 path_ + QStringLiteral(": cannot remove: ") + qt_error_string(code)};
}

bool JsonFile::isSideFile(const QString& entryName, const QString& fileName) {
    // For "a.json" the first test takes only "a.json.bad", the name badPath() gives.
    return entryName == fileName + QStringLiteral(".bad") ||
           AtomicFile::isTemporaryOf(entryName, fileName);
}
