#include "base/JsonFile.h"

#include "base/AtomicFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>

JsonFile::JsonFile(QString path, QJsonDocument::JsonFormat format)
    : path_(std::move(path)), format_(format) {}

namespace {

Error fileError(const QString& path, JsonFile::Code code, const QString& why) {
    return Error{QString::fromLatin1(JsonFile::errorDomain), code,
                 path + QStringLiteral(": ") + why};
}

Result<QByteArray> readText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!QFileInfo(path).exists())
            return fileError(path, JsonFile::Missing, QStringLiteral("no such file"));
        return fileError(path, JsonFile::Unreadable, file.errorString());
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return fileError(path, JsonFile::Unreadable, file.errorString());
    return bytes;
}

} // namespace

Result<QJsonObject> JsonFile::read() const {
    auto error = [this](Code code, const QString& why) { return fileError(path_, code, why); };
    const Result<QByteArray> text = readText(path_);
    if (!text) return text.error();
    const QByteArray& bytes = text.value();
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
    if (!object && object.error().code == NotAnObject) setAside();
    return object;
}

Result<QByteArray> JsonFile::loadText() const {
    AtomicFile::sweepTemporaries(path_);
    return readText(path_);
}

Result<void> JsonFile::setAside() const {
    const QByteArray from = QFile::encodeName(path_);
    const QByteArray to = QFile::encodeName(badPath());
    // rename(2) replaces an older copy in the same step.
    if (std::rename(from.constData(), to.constData()) == 0) return {};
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
