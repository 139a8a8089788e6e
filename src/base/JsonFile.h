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
    // The error codes of load() and save().
    enum Code { Missing = 1, Unreadable = 2, NotAnObject = 3, NotAFile = 4, TooLarge = 5 };
    // Far above any store the program keeps; a bound on what one read may take into memory.
    static constexpr qint64 defaultMaxBytes = qint64(256) * 1024 * 1024;

    // A file larger than `maxBytes` is neither read nor written.
    explicit JsonFile(QString path, QJsonDocument::JsonFormat format = QJsonDocument::Compact,
                      qint64 maxBytes = defaultMaxBytes);

    const QString& path() const { return path_; }
    QString badPath() const { return path_ + QStringLiteral(".bad"); }

    qint64 maxBytes() const { return maxBytes_; }

    // The object in the file; changes nothing on the disk. The error's code tells a missing file,
    // one that cannot be read, one that is no regular file (a FIFO, a device, a socket, or a link
    // to one: never opened, so it cannot block), one over the size limit (read no further than
    // the limit) and one that holds no JSON object (no JSON at all, a truncated one, an array...)
    // apart.
    Result<QJsonObject> read() const;
    // What a store does when it opens: removes what writers that died left behind, then reads. A
    // file that holds no JSON object, is no regular file or is over the limit is set aside (the
    // last two with a line in the system log) before this returns.
    Result<QJsonObject> load() const;
    // The file's text, for a store that parses it in pieces: removes what writers that died left
    // behind, then reads, as load() does, with the same codes and the same setting aside of a
    // file that is no regular file or over the limit. The caller judges the text and sets the
    // file aside when it holds no JSON object.
    Result<QByteArray> loadText() const;
    // For a store that finds the object itself unusable.
    Result<void> setAside() const;
    // Refused (TooLarge, the file left as it was) when the encoded object is over the limit: a
    // store never writes what its next load would set aside.
    Result<void> save(const QJsonObject& object) const;
    // save() in two steps, for a store whose writes go to the disk from a writer queue: the
    // object encoded as save() encodes it, on the thread that changed it; then the write, refused
    // over the limit as save() refuses it.
    QByteArray encode(const QJsonObject& object) const;
    Result<void> saveEncoded(const QByteArray& bytes) const;
    // Removes the file; one already missing counts as removed.
    Result<void> remove() const;

    // Whether a folder entry belongs to the store file named `fileName` without being it: its
    // set-aside copy or a temporary file of a write. Such entries are the store's, never data of
    // the folder's own (a cover, say).
    static bool isSideFile(const QString& entryName, const QString& fileName);

private:
    Error error(Code code, const QString& why) const;
    // The whole file, read safely (see read()).
    Result<QByteArray> readBytes() const;
    // Sets aside, with a line in the system log, a file that is no regular file or over the limit.
    void setAsideUnusable(const Error& why) const;

    QString path_;
    QJsonDocument::JsonFormat format_;
    qint64 maxBytes_;
};
