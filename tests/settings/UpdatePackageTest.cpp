/*
 * Tests the three steps that stand between a downloaded file and a staged program: its digest, its
 * signature and its unpacking. The files are written into a temporary folder that each test gets
 * afresh, and the zips are built entry by entry, so a single entry can be made bad. Digest and
 * signature report failure by an empty or false result, while unpacking returns an error with a
 * code. Unpacking expects the stage folder to exist, and a refused package must leave it empty.
 */
#include "UpdateTestKit.h"

#include "settings/UpdatePackage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class UpdatePackageTest : public ::testing::Test {
protected:
    QString write(const QString& name, const QByteArray& bytes) {
        // An existing file of that name is overwritten. The file closes on return, so its bytes
        // are written out before the caller uses the path.
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(UpdatePackageTest, DigestIsLowerCaseHexOfTheWholeFile) {
    // The well-known SHA-256 example for "abc", which checks the result without relying on Qt's
    // own hash.
    EXPECT_EQ(UpdatePackage::sha256Hex(write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Longer than one read, so the file is taken in pieces.
    const QByteArray big(300000, 'x');
    EXPECT_EQ(
        UpdatePackage::sha256Hex(write("big", big)),
        QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex()));
    // A file that does not exist and a folder both give no digest, not the digest of empty input.
    EXPECT_FALSE(UpdatePackage::sha256Hex(dir.filePath("missing")));
    EXPECT_FALSE(UpdatePackage::sha256Hex(dir.path()));
}

TEST_F(UpdatePackageTest, SignatureVerifiesOnlyTheSignedFileUnderTheRightKey) {
    TestSigningKey key, other;
    const QByteArray data = QByteArray(200000, 'p') + "end";
    const QString path = write("p.zip", data);
    const QString good = key.sign(data);
    ASSERT_FALSE(good.isEmpty());
    // The good case comes first; without it the refusals below could all come from a check that
    // accepts nothing.
    EXPECT_TRUE(UpdatePackage::verifySignature(path, good, key.publicBase64()));

    QByteArray flipped = data;
    // One changed bit in the body is enough to make the signature fail.
    flipped[100] = char(flipped[100] ^ 1);
    const QString flippedPath = write("flipped.zip", flipped);
    QByteArray badPoint = QByteArray::fromBase64(key.publicBase64().toLatin1());
    // The key is a 65-byte uncompressed point: one leading byte, then X and Y of 32 bytes each.
    // Index 64 is the last byte of Y, so X stays and Y no longer fits it.
    badPoint[64] = char(badPoint[64] ^ 1); // off the curve
    struct Case {
        const char* why;
        QString path, signature, key;
    };
    const QString pub = key.publicBase64();
    // Each row changes one of file, signature and key and keeps the other two good. Cutting the
    // key to 44 base64 characters leaves 33 bytes, still valid base64 but too short. The
    // compressed point is also 33 bytes, with a proper leading byte, and is refused for its form.
    for (const Case& c : {
             Case{"empty signature", path, "", pub},
             Case{"not base64", path, "***", pub},
             Case{"base64 but no DER", path, "AAAA", pub},
             Case{"other key's signature", path, other.sign(data), pub},
             Case{"other public key", path, good, other.publicBase64()},
             Case{"flipped byte", flippedPath, good, pub},
             Case{"missing file", dir.filePath("none.zip"), good, pub},
             Case{"key not base64", path, good, "%%%"},
             Case{"key too short", path, good, pub.left(44)},
             Case{"key off the curve", path, good, QString::fromLatin1(badPoint.toBase64())},
             Case{"compressed point", path, good,
                  QString::fromLatin1(QByteArray::fromBase64(pub.toLatin1())
                                          .left(33)
                                          .replace(0, 1, "\x02")
                                          .toBase64())},
         }) {
        EXPECT_FALSE(UpdatePackage::verifySignature(c.path, c.signature, c.key)) << c.why;
    }
}

TEST_F(UpdatePackageTest, UnpacksFoldersAndFilesWithTheirRwxBits) {
    QList<ZipEntry> entries = murvaleTree("1.3");
    entries.append(ZipEntry::file("Murvale/bin/setuid", "x", 04755));
    // No entry is given here for `late` or `deep`, so unpacking has to create the parent folders
    // itself.
    entries.append(ZipEntry::file("Murvale/late/deep/file", "created with its folders"));
    // The folder entry comes before the file inside it. Setting mode 0555 straight away would keep
    // an ordinary user from writing that file.
    entries.append(ZipEntry::folder("Murvale/readonly/", 0555));
    entries.append(ZipEntry::file("Murvale/readonly/inside", "filled before the mode is set"));
    const QString zip = write("p.zip", makeZip(entries));
    const QString stage = dir.filePath("stage");
    QDir().mkpath(stage);

    ASSERT_TRUE(UpdatePackage::unpack(zip, stage).ok());
    const QFileInfo program(stage + "/Murvale/bin/Murvale");
    EXPECT_TRUE(program.isExecutable());
    QFile late(stage + "/Murvale/late/deep/file");
    ASSERT_TRUE(late.open(QIODevice::ReadOnly));
    EXPECT_EQ(late.readAll(), "created with its folders");
    EXPECT_TRUE(QFileInfo::exists(stage + "/Murvale/readonly/inside"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(stage + "/Murvale/bin/setuid").constData(), &info), 0);
    // Stored as 04755: the setuid bit is dropped and the rwx bits stay. The mask 07777 is wide
    // enough to show the bit if it had been kept.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(QFile::encodeName(stage + "/Murvale/readonly").constData(), &info), 0);
    // 0555 with the owner's 0700 added gives 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u); // the owner keeps full access
}

TEST_F(UpdatePackageTest, UnsafeOrOversizedPackagesAreRefusedWhole) {
    // Beside the stage folders, where the climbing paths lead: from `stage1/Murvale`,
    // "../../outside" is this very file.
    const QString outside = dir.filePath("outside");
    const QList<ZipEntry> good = murvaleTree("1.3");
    struct Case {
        const char* why;
        QList<ZipEntry> extra;
        UpdatePackage::UnpackLimits limits = {};
        bool replaceTree = false;
    };
    ZipEntry link = ZipEntry::file("Murvale/bin/link", {});
    link.kind = ZipEntry::Kind::symlink;
    link.linkTarget = "/etc/passwd";
    ZipEntry bomb = ZipEntry::file("Murvale/bomb", {});
    // 3 MiB of content against the 2 MiB cap given in its row, with an entry cap too high to
    // matter.
    bomb.zeroBytes = 3 << 20;
    const QList<Case> cases = {
        {"parent part", {ZipEntry::file("Murvale/../../outside", "x")}},
        {"leading parent", {ZipEntry::file("../outside", "x")}},
        {"absolute path", {ZipEntry::file(QFile::encodeName(outside), "x")}},
        {"symbolic link", {link}},
        {"second top-level folder", {ZipEntry::file("Other/file", "x")}},
        {"top-level file", {ZipEntry::file("README", "x")}},
        {"no Murvale folder", {ZipEntry::file("Murvale.app/bin/Murvale", "x")}, {}, true},
        {"Murvale is a file", {ZipEntry::file("Murvale", "x")}, {}, true},
        {"written bytes over the cap", {bomb}, {20000, 2 << 20}},
        {"entries over the cap", {}, {6, qint64(1) << 30}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The bad entry follows a good tree, so unpacking may already have written files when it
        // meets it. Cases about the tree itself use the extra entries alone.
        QList<ZipEntry> entries = c.replaceTree ? QList<ZipEntry>() : good;
        entries.append(c.extra);
        const QByteArray bytes = makeZip(entries);
        // An empty archive would be refused too, and the case would pass for the wrong reason.
        ASSERT_FALSE(bytes.isEmpty());
        const QString zip = write(QStringLiteral("case%1.zip").arg(n++), bytes);
        // `n` has gone up by now, so case0.zip is unpacked into stage1.
        const QString stage = dir.filePath(QStringLiteral("stage%1").arg(n));
        QDir().mkpath(stage);
        const Result<void> result = UpdatePackage::unpack(zip, stage, c.limits);
        ASSERT_FALSE(result.ok());
        // The code matters: the package was turned down, which differs from some other failure on
        // the way.
        EXPECT_EQ(result.error().code, UpdatePackage::Refused);
        // Hidden entries count as well, so a leftover dot file would fail this check.
        EXPECT_TRUE(QDir(stage).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        // Checked for every case, though it matters most for the parent and absolute paths.
        EXPECT_FALSE(QFileInfo::exists(outside));
    }
}

TEST_F(UpdatePackageTest, WhatIsNoZipIsRefused) {
    const QString stage = dir.filePath("stage");
    QDir().mkpath(stage);
    // The last one starts like a real zip but is cut at 200 bytes, which loses the directory of
    // entries that a zip keeps at its end.
    for (const QByteArray& bytes :
         {QByteArray(), QByteArray("not a zip at all"), makeZip(murvaleTree("1.3")).left(200)}) {
        const QString zip = write("bad.zip", bytes);
        const Result<void> result = UpdatePackage::unpack(zip, stage);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, UpdatePackage::Refused);
        // The stage is shared by the rounds, so something left by one input would also fail the
        // next.
        EXPECT_TRUE(QDir(stage).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }
}
