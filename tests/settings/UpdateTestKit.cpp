/*
 * Builds the inputs of the update tests and inspects what is left on disk. murvaleTree describes a
 * package as a list of entries, makeZip turns such a list into archive bytes, and TestSigningKey
 * signs bytes and gives out the public point that verifies them. makeInstall writes a folder with
 * the same bundle.json as a package, and treeHash, built on treeList, shows whether a folder
 * changed between two moments. A failed makeZip, publicBase64 or sign returns an empty value, so
 * callers have to check for it.
 */
#include "UpdateTestKit.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/stat.h>

struct TestSigningKey::Impl {
    EVP_PKEY* key = nullptr;
};

TestSigningKey::TestSigningKey() : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

TestSigningKey::~TestSigningKey() {
    EVP_PKEY_free(impl_->key);
}

QString TestSigningKey::publicBase64() const {
    // An uncompressed P-256 point fills 65 of these bytes: one format byte and two 32-byte
    // coordinates. The call reports the size used in length.
    unsigned char point[133];
    size_t length = 0;
    if (!impl_->key || EVP_PKEY_get_octet_string_param(impl_->key, OSSL_PKEY_PARAM_PUB_KEY, point,
                                                       sizeof point, &length) != 1)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(point), qsizetype(length)).toBase64());
}

QString TestSigningKey::sign(const QByteArray& data) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    QByteArray signature;
    size_t length = 0;
    if (EVP_DigestSignInit_ex(context, nullptr, "SHA256", nullptr, nullptr, impl_->key, nullptr) ==
            1 &&
        EVP_DigestSign(context, nullptr, &length,
                       reinterpret_cast<const unsigned char*>(data.constData()),
                       size_t(data.size())) == 1) {
        // The first call had no buffer and reported an upper bound, since the DER form of an ECDSA
        // signature varies in size. For P-256 the bound is 72 bytes; if the second call writes 70,
        // the resize after it drops the 2 unused bytes, which would otherwise be encoded too.
        signature.resize(qsizetype(length));
        if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(data.constData()),
                           size_t(data.size())) == 1) {
            signature.resize(qsizetype(length));
        } else {
            signature.clear();
        }
    }
    EVP_MD_CTX_free(context);
    return QString::fromLatin1(signature.toBase64());
}

QByteArray makeZip(const QList<ZipEntry>& entries) {
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("p.zip")));
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    bool ok = archive_write_open_filename(a, path.constData()) == ARCHIVE_OK;
    for (const ZipEntry& e : entries) {
        if (!ok) break;
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.constData());
        archive_entry_set_perm(entry, mode_t(e.mode));
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.kind) {
        case ZipEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size must be known before the header is written. A nonzero zeroBytes wins over
            // content.
            archive_entry_set_size(entry, e.zeroBytes ? e.zeroBytes : e.content.size());
            break;
        case ZipEntry::Kind::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_size(entry, 0);
            break;
        case ZipEntry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.linkTarget.constData());
            archive_entry_set_size(entry, 0);
            break;
        }
        // Only ARCHIVE_OK passes, so a header that merely draws a warning also makes the result
        // empty.
        ok = archive_write_header(a, entry) == ARCHIVE_OK;
        if (ok && e.kind == ZipEntry::Kind::file) {
            if (e.zeroBytes) {
                // One 65536-byte block is written repeatedly, so an entry of 2 MiB takes 32 writes
                // without being held in memory. The last write is cut to what is left.
                const QByteArray zeros(1 << 16, '\0');
                for (qint64 left = e.zeroBytes; ok && left > 0; left -= zeros.size()) {
                    const auto n = size_t(std::min<qint64>(left, zeros.size()));
                    ok = archive_write_data(a, zeros.constData(), n) == la_ssize_t(n);
                }
            } else if (!e.content.isEmpty()) {
                ok = archive_write_data(a, e.content.constData(), size_t(e.content.size())) ==
                     la_ssize_t(e.content.size());
            }
        }
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, so the file is complete only after this. The
    // call stands left of && so that it runs after an earlier failure too.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    if (!ok) return QByteArray();
    // The bytes must be read before dir goes out of scope and removes the archive with its folder.
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

namespace {
QByteArray bundleJson(const QByteArray& version, const QByteArray& identifier) {
    // Values go in unescaped, so they must not hold quotes or backslashes.
    return R"({"identifier": ")" + identifier + R"(", "version": ")" + version + "\"}\n";
}
} // namespace

// Tests rely on the order: bundle.json comes last, and the first four entries are the tree without
// its share folder.
QList<ZipEntry> murvaleTree(const QByteArray& version, const QByteArray& identifier) {
    return {
        ZipEntry::folder("Murvale/"),
        ZipEntry::folder("Murvale/bin/"),
        ZipEntry::file("Murvale/bin/Murvale", "#!/bin/sh\necho " + version + "\n", 0755),
        ZipEntry::file("Murvale/bin/MurvaleWall", "#!/bin/sh\n", 0755),
        ZipEntry::folder("Murvale/share/"),
        ZipEntry::folder("Murvale/share/murvale/"),
        ZipEntry::file("Murvale/share/murvale/bundle.json", bundleJson(version, identifier)),
    };
}

QString makeInstall(const QString& parent, const QByteArray& version) {
    const QString root = parent + QStringLiteral("/Murvale");
    QDir().mkpath(root + QStringLiteral("/bin"));
    QDir().mkpath(root + QStringLiteral("/share/murvale"));
    QFile program(root + QStringLiteral("/bin/Murvale"));
    if (program.open(QIODevice::WriteOnly)) program.write("#!/bin/sh\necho installed\n");
    program.close();
    program.setPermissions(program.permissions() | QFileDevice::ExeOwner);
    QFile info(root + QStringLiteral("/share/murvale/bundle.json"));
    if (info.open(QIODevice::WriteOnly)) info.write(bundleJson(version, "com.murvale.app"));
    return root;
}

QStringList treeList(const QString& dir) {
    QStringList paths;
    // System is needed for broken links to be listed. Linked folders are listed but not entered.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(QDir(dir).relativeFilePath(it.next()));
    // The file system decides the iteration order; unsorted, two equal trees could give different
    // digests.
    paths.sort();
    return paths;
}

QByteArray treeHash(const QString& dir) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString& relative : treeList(dir)) {
        const QString path = dir + u'/' + relative;
        // lstat describes a link itself, so a link counts by its path and mode and the file behind
        // it is not read.
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        hash.addData(relative.toUtf8());
        hash.addData(QByteArray::number(info.st_mode));
        QFile file(path);
        if (S_ISREG(info.st_mode) && file.open(QIODevice::ReadOnly)) hash.addData(file.readAll());
    }
    return hash.result().toHex();
}

// qgetenv returns the same empty value for an unset and an empty variable; had_ tells them apart,
// so the destructor can restore either.
ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : name_(name), saved_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        qputenv(name_.constData(), saved_);
    } else {
        qunsetenv(name_.constData());
    }
}

QString fixtureTool(const QString& name) {
    return QStringLiteral(MURVALE_TEST_FIXTURES "/tools/") + name;
}

bool waitForFileContaining(const QString& path, const QByteArray& marker, double seconds) {
    QElapsedTimer timer;
    timer.start();
    // The file is opened anew on each pass, so one that is created, replaced or still growing is
    // noticed. With zero seconds the result is false without a look at the file.
    while (timer.elapsed() < qint64(seconds * 1000)) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(marker)) return true;
        QThread::msleep(10);
    }
    return false;
}
