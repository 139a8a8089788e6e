/*
 * Locates the install around the running program and reads its identifier and version from a small
 * JSON file; only read() opens that file.
 */
#include "settings/InstallBundle.h"

#include "base/JsonFields.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace InstallBundle {

namespace {
// The file holds two short texts: anything larger is not ours.
constexpr qint64 maxInfoBytes = 64 * 1024;
} // namespace

QString programDir() {
    return QCoreApplication::applicationDirPath();
}

QString runningRoot() {
    // Worked out on the text of the path: "/opt/Murvale/bin" gives "/opt/Murvale".
    return QDir::cleanPath(programDir() + QStringLiteral("/.."));
}

QString infoPath(const QString& root) {
    return root + QStringLiteral("/share/murvale/bundle.json");
}

std::optional<Info> read(const QString& root) {
    QFile file(infoPath(root));
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxInfoBytes) return std::nullopt;
    // The limit is applied here too, in case the file grows after its size was checked.
    const QJsonDocument document = QJsonDocument::fromJson(file.read(maxInfoBytes));
    if (!document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    return Info{JsonFields::text(object, QStringLiteral("identifier")),
                JsonFields::text(object, QStringLiteral("version"))};
}

} // namespace InstallBundle
