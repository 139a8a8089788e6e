/*
 * Hashes a package file, checks an ECDSA signature over it with OpenSSL, and unpacks a zip with
 * libarchive. The three public functions share no state and do not call one another, so unpack
 * looks at neither hash nor signature: UpdateService::verifyOnQueue calls them in the order hash,
 * signature, unpack and stops at the first failure. Unpacking streams entry by entry, judging each
 * name and type before anything is created for it. A refusal midway leaves partial output behind,
 * which unpack then clears from the stage.
 */
#include "settings/UpdatePackage.h"

#include "settings/InstallBundle.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace UpdatePackage {

namespace {

// Size of one read for the signature check, the archive reader and the unpack buffer, so memory
// use does not grow with the package.
constexpr qint64 chunkBytes = 64 * 1024;

// Decodes base64 without leniency. An empty input or an empty result counts as a failure, so a
// caller that gets a value has at least one byte.
std::optional<QByteArray> strictBase64(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    const QByteArray ascii = text.toLatin1();
    // toLatin1 replaces characters it cannot represent; comparing the round trip with the original
    // text detects that.
    if (QString::fromLatin1(ascii) != text) return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) return std::nullopt;
    return decoded.decoded;
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// The 65-byte uncompressed point of a P-256 public key; nothing unless it lies on the curve.
Key publicKey(QByteArray point) {
    // 65 bytes are the 0x04 marker plus two 32-byte coordinates. The size test comes first because
    // at(0) needs a non-empty array.
    if (point.size() != 65 || point.at(0) != 0x04) return nullptr;
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0) return nullptr;
    char group[] = "prime256v1";
    // The parameters hold pointers, not copies, so group and point must stay alive until
    // EVP_PKEY_fromdata returns. A length of 0 makes OpenSSL measure the group name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          size_t(point.size())),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
    Key key(raw);
    KeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Only 1 means the check passed; errors may be zero or negative, so a plain truth test would
    // not do.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

Error refused(const QString& why) {
    return Error{QString::fromLatin1(errorDomain), Refused, why};
}

// The entry's path as parts below the stage, "." and empty parts dropped; nothing for an absolute
// path or one with a ".." part.
std::optional<std::vector<std::string>> relativeParts(const std::string& name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    // Running while start <= size lets a trailing slash end in an empty part, which is dropped.
    // "Murvale/./bin//x" gives Murvale, bin, x; for "Murvale/" the second round starts at 8, equal
    // to the size, and adds nothing.
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        std::string part = name.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    // A name such as "." or "./" leaves no parts and is refused, so callers may use front() on the
    // result.
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Path of the first `count` parts below root; count must not exceed parts.size(). A smaller count
// names an ancestor folder.
std::string joined(const std::string& root, const std::vector<std::string>& parts, size_t count) {
    std::string path = root;
    for (size_t i = 0; i < count; ++i)
        path += "/" + parts[i];
    return path;
}

// Creates the folders of the first `count` parts, refusing anything in their way that is not a
// folder (the stage starts empty and no link is ever made, so nothing is followed out of it).
bool makeFolders(const std::string& root, const std::vector<std::string>& parts, size_t count) {
    // Starts at 1 because the root itself is never created here; a missing stage makes the first
    // mkdir fail.
    for (size_t i = 1; i <= count; ++i) {
        const std::string path = joined(root, parts, i);
        if (::mkdir(path.c_str(), 0700) == 0) continue;
        struct stat info {};
        // errno is tested before lstat can overwrite it. lstat does not follow links, so a link in
        // the way is not taken for a folder.
        if (errno != EEXIST || ::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return false;
    }
    return true;
}

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Reads the archive in one forward pass. Both limits count over the whole package, not per file,
// and an error returns at once without undoing what was written.
Result<void> unpackInto(archive* a, const std::string& stage, const UnpackLimits& limits) {
    std::vector<std::pair<std::string, mode_t>> folders;
    std::vector<char> buffer(chunkBytes);
    qint64 entries = 0;
    qint64 written = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        // After a warning the entry is still usable; every other status except the end of the
        // archive refuses the package.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return refused(QString::fromUtf8(archive_error_string(a)));
        // Folders count too, and exactly maxEntries entries are still accepted.
        if (++entries > limits.maxEntries) return refused(QStringLiteral("too many entries"));
        const char* name = archive_entry_pathname_utf8(entry);
        // The UTF-8 form is null when the name cannot be converted; the name as stored is then
        // tried.
        if (!name) name = archive_entry_pathname(entry);
        if (!name) return refused(QStringLiteral("entry without a name"));
        const auto parts = relativeParts(name);
        if (!parts) return refused(QStringLiteral("unsafe path ") + QString::fromUtf8(name));
        if (parts->front() != InstallBundle::folderName)
            return refused(QStringLiteral("outside the Murvale folder: ") +
                           QString::fromUtf8(name));
        const mode_t type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) ||
            (type != AE_IFDIR && type != AE_IFREG))
            return refused(QStringLiteral("not a file or folder: ") + QString::fromUtf8(name));
        // Drops the set-user, set-group and sticky bits: 04755 becomes 0755.
        const mode_t mode = archive_entry_perm(entry) & 0777;
        const std::string path = joined(stage, *parts, parts->size());

        if (type == AE_IFDIR) {
            if (!makeFolders(stage, *parts, parts->size()))
                return refused(QStringLiteral("cannot make ") + QString::fromUtf8(name));
            // Only folders with an entry of their own are recorded; those made just to hold a file
            // keep the mode from makeFolders. If a folder is listed twice, the reverse walk below
            // applies its first entry last, so that one wins.
            folders.emplace_back(path, mode);
            continue;
        }
        // A file needs at least one folder part above its name, since the top-level name has to be
        // a folder.
        if (parts->size() < 2) return refused(QStringLiteral("the Murvale folder is a file"));
        if (!makeFolders(stage, *parts, parts->size() - 1))
            return refused(QStringLiteral("cannot make the folder of ") + QString::fromUtf8(name));
        // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return refused(QStringLiteral("cannot create ") + QString::fromUtf8(name));
        bool ok = true;
        for (;;) {
            const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
            if (got == 0) break;
            // The addition happens only when got is not negative, and before the chunk is written,
            // so no more than maxBytes ever reaches the disk.
            if (got < 0 || (written += got) > limits.maxBytes) {
                ok = false;
                break;
            }
            // write may take only part of the chunk, so the loop continues from what is done. Zero
            // counts as failure, since retrying it could spin forever.
            for (la_ssize_t done = 0; done < got;) {
                const ssize_t n = ::write(fd, buffer.data() + done, size_t(got - done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ok = false;
                    break;
                }
                done += n;
            }
            if (!ok) break;
        }
        // ok stands on the right of && so that fchmod and, above all, close run even after a
        // failure; otherwise the descriptor would leak. close can also report a late write error.
        ok = ::fchmod(fd, mode) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        if (!ok) return refused(QStringLiteral("cannot unpack ") + QString::fromUtf8(name));
    }
    // Folders get their modes last, deepest first, so a read-only one is still filled; the owner
    // keeps full access so that the stage or a later backup can always be removed.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        // For example, 0555 becomes 0755.
        if (::chmod(it->first.c_str(), it->second | 0700) != 0)
            return refused(QStringLiteral("cannot set the mode of a folder"));
    }
    return {};
}

} // namespace

std::optional<QString> sha256Hex(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The file's error state is tested too, so a failed read gives nothing rather than the digest
    // of a part.
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError) return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

bool verifySignature(const QString& path, const QString& signatureBase64,
                     const QString& publicKeyBase64) {
    // Both texts and the key are checked before the file is opened, so malformed input costs no
    // read.
    const auto signature = strictBase64(signatureBase64);
    const auto point = strictBase64(publicKeyBase64);
    if (!signature || !point) return false;
    const Key key = publicKey(*point);
    if (!key) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr,
                                            key.get(), nullptr) != 1)
        return false;
    QByteArray chunk;
    while (!file.atEnd()) {
        chunk = file.read(chunkBytes);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError) return false;
        if (EVP_DigestVerifyUpdate(context.get(), chunk.constData(), size_t(chunk.size())) != 1)
            return false;
    }
    if (file.error() != QFileDevice::NoError) return false;
    // Final returns 1 for a match, 0 for a mismatch and possibly a negative value for an error, so
    // the comparison with 1 is needed.
    return EVP_DigestVerifyFinal(context.get(),
                                 reinterpret_cast<const unsigned char*>(signature->constData()),
                                 size_t(signature->size())) == 1;
}

Result<void> unpack(const QString& zipPath, const QString& stageDir, const UnpackLimits& limits) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a)
        return Error{QString::fromLatin1(errorDomain), CannotStart, QStringLiteral("no reader")};
    // Zip is the only format enabled; any other archive fails to open or to give a first header.
    archive_read_support_format_zip(a.get());
    Result<void> result;
    if (archive_read_open_filename(a.get(), QFile::encodeName(zipPath).constData(), chunkBytes) !=
        ARCHIVE_OK) {
        result = refused(QString::fromUtf8(archive_error_string(a.get())));
    } else {
        result = unpackInto(a.get(), QFile::encodeName(stageDir).toStdString(), limits);
    }
    // Whatever was refused, the stage is removed with its contents and made again empty. The error
    // text was copied into result beforehand.
    if (!result) {
        QDir stage(stageDir);
        stage.removeRecursively();
        QDir().mkpath(stageDir);
    }
    return result;
}

} // namespace UpdatePackage
