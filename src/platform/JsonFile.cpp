/*
 * Loads and saves one JSON object per file. A load first sweeps leftover temporaries, then reads,
 * and moves a file whose content is not a JSON object out of the way, so that it is kept while a
 * later save writes afresh. Saving goes through AtomicFile.
 */
#include "base/JsonFile.h"

#include "base/AtomicFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>

JsonFile::JsonFile(QString path, QJsonDocument::JsonFormat format)
    : path_(std::move(path)), format_(format) {}

Result<QJsonObject> JsonFile::read() const {
    auto error = [this](Code code, const QString& why) {
        return Error{QString::fromLatin1(errorDomain), code, path_ + QStringLiteral(": ") + why};
    };
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        // Checked only after the open failed, to tell an absent file from one that is there but
        // cannot be opened.
        if (!QFileInfo(path_).exists()) return error(Missing, QStringLiteral("no such file"));
        return error(Unreadable, file.errorString());
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got even when reading failed, so a partial read must be caught
    // here, before it is taken for bad JSON.
    if (file.error() != QFileDevice::NoError) return error(Unreadable, file.errorString());
    file.close();
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse);
    if (parse.error == QJsonParseError::NoError && document.isObject()) return document.object();
    return error(NotAnObject, parse.error != QJsonParseError::NoError
                                  ? parse.errorString()
                                  : QStringLiteral("not a JSON object"));
}

Result<QJsonObject> JsonFile::load() const {
    AtomicFile::sweepTemporaries(path_);
    Result<QJsonObject> object = read();
    // An unreadable file stays where it is, as its content may be fine. The caller gets the read
    // error whether or not the move succeeds.
    if (!object && object.error().code == NotAnObject) setAside();
    return object;
}

Result<void> JsonFile::setAside() const {
    const QByteArray from = QFile::encodeName(path_);
    const QByteArray to = QFile::encodeName(badPath());
    // rename(2) replaces an older copy in the same step.
    if (std::rename(from.constData(), to.constData()) == 0) return {};
    // Saved before building the message, which could change errno.
    const int code = errno;
    return Error{QString::fromLatin1(errorDomain), code,
                 path_ + QStringLiteral(": cannot set aside: ") + qt_error_string(code)};
}

Result<void> JsonFile::save(const QJsonObject& object) const {
    return AtomicFile::write(path_, QJsonDocument(object).toJson(format_));
}

bool JsonFile::isSideFile(const QString& entryName, const QString& fileName) {
    return entryName == fileName + QStringLiteral(".bad") ||
           AtomicFile::isTemporaryOf(entryName, fileName);
}
