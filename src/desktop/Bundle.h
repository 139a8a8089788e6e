#pragma once

#include <QImage>
#include <QString>

#include <optional>

// The program's own resources, looked up by name and type ("menubar_mint", "png"). The
// program's bundle is its compiled-in resources; tests point one at a folder of their own.
class Bundle {
public:
    static const Bundle& main();
    explicit Bundle(QString root);

    // The path of "<name>.<type>", empty when there is no such resource.
    QString path(const QString& name, const QString& type) const;
    // Nothing when the resource is missing or is no readable picture.
    std::optional<QImage> image(const QString& name, const QString& type) const;

private:
    QString root_;
};
