#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <vector>

// What the regular files below a folder take, kept between looks: a folder whose modification time
// is unchanged since it was read is not read again, so a look at a large, settled tree costs one
// stat per folder instead of one per file. Links are not followed. Use from one thread at a time.
class FolderGauge {
public:
    explicit FolderGauge(QString root);

    const QString& root() const { return root_; }
    qint64 bytes();

private:
    struct Folder {
        qint64 modifiedNs = 0;
        qint64 fileBytes = 0;
        std::vector<QByteArray> subfolders;
        bool fresh = false;
    };

    qint64 measure(int fd, const QByteArray& path, qint64 nowNs);

    QString root_;
    std::map<QByteArray, Folder> folders_;
};
