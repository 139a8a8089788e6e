/*
 * Finds files by name and type under one root in Qt's resource system and decodes images from
 * them; whatever is missing or undecodable comes back empty, without a reason.
 */
#include "desktop/Bundle.h"

#include <QFileInfo>
#include <QImageReader>

const Bundle& Bundle::main() {
    static const Bundle* bundle = new Bundle(QStringLiteral(":/bundle"));
    return *bundle;
}

Bundle::Bundle(QString root) : root_(std::move(root)) {}

QString Bundle::path(const QString& name, const QString& type) const {
    // A slash would let a name reach into another directory.
    if (name.isEmpty() || name.contains(u'/')) return QString();
    const QString file = root_ + u'/' + name + u'.' + type;
    return QFileInfo(file).isFile() ? file : QString();
}

std::optional<QImage> Bundle::image(const QString& name, const QString& type) const {
    const QString file = path(name, type);
    if (file.isEmpty()) return std::nullopt;
    QImageReader reader(file);
    const QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}
