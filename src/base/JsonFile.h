#pragma once

#include "base/Result.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

// One JSON object kept in one file: the way every store of the program reads and writes its
// file. Writes are atomic (see AtomicFile); content that cannot be used is set aside as
// "<name>.bad", replacing an older one, before any save can replace it.
class JsonFile {
public:
    static constexpr const char* errorDomain = "JsonFile";
    // The error codes of load().
    enum Code { Missing = 1, Unreadable = 2, NotAnObject = 3 };

    explicit JsonFile(QString path, QJsonDocument::JsonFormat format = QJsonDocument::Compact);

    const QString& path() const { return path_; }
    QString badPath() const { return path_ + QStringLiteral(".bad"); }

    // The object in the file; changes nothing on the disk. The error's code tells a missing file,
    // one that cannot be read, and one that holds no JSON object (no JSON at all, a truncated
    // one, an array...) apart.
    Result<QJsonObject> read() const;
    // What a store does when it opens: removes what writers that died left behind, then reads. A
    // file that holds no JSON object is set aside before this returns.
    Result<QJsonObject> load() const;
    // The file's text, for a store that parses it in pieces: removes what writers that died left
    // behind, then reads, as load() does, with the same codes for a missing or unreadable file.
    // The caller judges the text and sets the file aside when it holds no JSON object.
    Result<QByteArray> loadText() const;
    // For a store that finds the object itself unusable.
    Result<void> setAside() const;
    Result<void> save(const QJsonObject& object) const;

    // Whether a folder entry belongs to the store file named `fileName` without being it: its
    // set-aside copy or a temporary file of a write. Such entries are the store's, never data of
    // the folder's own (a cover, say).
    static bool isSideFile(const QString& entryName, const QString& fileName);

private:
    QString path_;
    QJsonDocument::JsonFormat format_;
};
