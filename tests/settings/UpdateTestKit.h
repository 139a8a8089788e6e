#pragma once

#include "support/QtPrinters.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <ostream>

// A P-256 key made for one test, whose private half never leaves the process.
class TestSigningKey {
public:
    TestSigningKey();
    ~TestSigningKey();
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    // Base64 of the 65-byte uncompressed public point.
    QString publicBase64() const;
    // Base64 of the DER ECDSA signature of the data under SHA-256.
    QString sign(const QByteArray& data) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct ZipEntry {
    enum class Kind { file, folder, symlink };
    QByteArray path;
    QByteArray content;
    Kind kind = Kind::file;
    int mode = 0644;
    QByteArray linkTarget;
    // When set, the file holds this many zero bytes instead of `content`.
    qint64 zeroBytes = 0;

    static ZipEntry file(const QByteArray& path, const QByteArray& content, int mode = 0644) {
        return ZipEntry{path, content, Kind::file, mode, {}, 0};
    }
    static ZipEntry folder(const QByteArray& path, int mode = 0755) {
        return ZipEntry{path, {}, Kind::folder, mode, {}, 0};
    }
};

// Writes a zip archive with libarchive; the archive's bytes, empty when writing failed.
QByteArray makeZip(const QList<ZipEntry>& entries);

// A package's content: Murvale/bin/Murvale, Murvale/bin/MurvaleWall and the bundle.json.
QList<ZipEntry> murvaleTree(const QByteArray& version,
                            const QByteArray& identifier = "com.murvale.app");

// Writes an installed-looking "Murvale" folder under `parent` with the given version; its path.
QString makeInstall(const QString& parent, const QByteArray& version);

// Paths, modes and contents of everything below `dir`, as one digest.
QByteArray treeHash(const QString& dir);
// Every path below `dir`, relative, sorted.
QStringList treeList(const QString& dir);

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    QByteArray name_;
    QByteArray saved_;
    bool had_;
};

// A fake tool from tests/fixtures/tools.
QString fixtureTool(const QString& name);

// Waits (real time, for a process outside the test's control) until the file exists and holds
// `marker`; false after `seconds`.
bool waitForFileContaining(const QString& path, const QByteArray& marker, double seconds = 20);
