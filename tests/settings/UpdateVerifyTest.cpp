/*
 * Runs packages through the update service's check and download and compares the resulting state,
 * the staged files and the log. Each case publishes a zip with its manifest, makes a service,
 * expects the check to reach a given phase and only then downloads. The faulty packages differ
 * from a good one in a chosen respect, so the message shows which check refused them. Tree
 * listings and digests taken beforehand prove that a refusal changed nothing else.
 */
#include "UpdateFixture.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

TEST_F(UpdateServiceTest, AGoodPackageIsStagedAndKept) {
    QList<ZipEntry> vPrefixed = murvaleTree("1.3");
    // bundle.json is the last entry of murvaleTree, so this swaps only the version text. The
    // manifest still says 1.3, and the leading v must not count as a difference.
    vPrefixed.last() = ZipEntry::file("Murvale/share/murvale/bundle.json",
                                      R"({"identifier": "com.murvale.app", "version": "v1.3"})");
    struct Case {
        const char* why;
        QList<ZipEntry> tree;
        bool upperCaseDigest;
    };
    for (const Case& c : {Case{"as announced", murvaleTree("1.3"), false},
                          Case{"upper-case digest", murvaleTree("1.3"), true},
                          Case{"bundle says v1.3", vPrefixed, false}}) {
        SCOPED_TRACE(c.why);
        const QByteArray zip = makeZip(c.tree);
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex());
        publish(zip, {{"sha256", c.upperCaseDigest ? digest.toUpper() : digest}});
        service = makeService();
        ASSERT_EQ(check(), State::of(Phase::available));
        EXPECT_EQ(download(), State::of(Phase::downloaded));

        // The 0755 mode stored in the zip has to survive unpacking.
        EXPECT_TRUE(QFileInfo(UpdateService::stageDir() + "/Murvale/bin/Murvale").isExecutable());
        EXPECT_EQ(readFile(UpdateService::zipPath()), zip);
        EXPECT_FALSE(QFileInfo::exists(UpdateService::downloadedPath()));
        EXPECT_TRUE(logLines().contains("自动更新已备好：1.3 下载并校验通过"));
    }
}

TEST_F(UpdateServiceTest, EveryFaultOfAPackageEndsFailedWithItsMessage) {
    const QByteArray good = makeZip(murvaleTree("1.3"));
    TestSigningKey otherKey;
    QByteArray flipped = good;
    // XOR with 0x10 inverts one bit, so the byte is sure to change. The digest is then taken from
    // the flipped bytes while the signature stays that of the good ones, which leaves the
    // signature as the only thing wrong.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x10);
    const QString flippedDigest =
        QString::fromLatin1(QCryptographicHash::hash(flipped, QCryptographicHash::Sha256).toHex());
    ZipEntry link = ZipEntry::file("Murvale/bin/link", {});
    link.kind = ZipEntry::Kind::symlink;
    // Seen from Murvale/bin, four steps up end two levels above the folder being unpacked.
    link.linkTarget = "../../../../outside";
    ZipEntry bomb = ZipEntry::file("Murvale/bomb", {});
    // 2 << 20 is 2097152 bytes, twice the 1 << 20 handed to makeService below. The zeros compress
    // well, so the zip itself can stay small.
    bomb.zeroBytes = 2 << 20;
    auto with = [](QList<ZipEntry> tree, const ZipEntry& extra) {
        tree.append(extra);
        return tree;
    };

    const QString signature = "更新包签名校验不通过，已拒绝安装";
    const QString unpack = "更新包解包失败或内容不对";
    const QString identity = "更新包与清单对不上（版本或标识不符），已拒绝安装";
    struct Case {
        const char* why;
        QByteArray zip;
        QJsonObject changes;
        QStringList removed;
        QString message;
    };
    // The package built with mid(0, 4) keeps the two programs but loses bundle.json.
    // "Murvale/../../x" resolves to one level above the unpack folder, and the absolute path
    // points into the test's home, where a stray file can be noticed.
    const QList<Case> cases = {
        {"unsigned", good, {}, {"signature"}, signature},
        {"empty signature", good, {{"signature", ""}}, {}, signature},
        {"signature not base64", good, {{"signature", "@@@@"}}, {}, signature},
        {"signed by another key", good, {{"signature", otherKey.sign(good)}}, {}, signature},
        {"flipped byte",
         flipped,
         {{"sha256", flippedDigest}, {"signature", key.sign(good)}},
         {},
         signature},
        {"digest mismatch",
         good,
         {{"sha256", QString(64, u'a')}},
         {},
         "更新包校验不通过（SHA-256 对不上），已拒绝安装"},
        {"no digest", good, {}, {"sha256"}, "更新清单缺少校验值，已拒绝安装"},
        {"wrong identifier", makeZip(murvaleTree("1.3", "com.other.app")), {}, {}, identity},
        {"version differs from the manifest", makeZip(murvaleTree("1.4")), {}, {}, identity},
        {"no bundle.json", makeZip(murvaleTree("1.3").mid(0, 4)), {}, {}, identity},
        {"no Murvale folder",
         makeZip({ZipEntry::file("Murvale.app/bin/Murvale", "x")}),
         {},
         {},
         unpack},
        {"parent part",
         makeZip(with(murvaleTree("1.3"), ZipEntry::file("Murvale/../../x", "x"))),
         {},
         {},
         unpack},
        {"absolute path",
         makeZip(with(murvaleTree("1.3"),
                      ZipEntry::file(QFile::encodeName(home.path() + "/absolute"), "x"))),
         {},
         {},
         unpack},
        {"symbolic link", makeZip(with(murvaleTree("1.3"), link)), {}, {}, unpack},
        {"size bomb", makeZip(with(murvaleTree("1.3"), bomb)), {}, {}, unpack},
        {"empty archive", makeZip({}), {}, {}, unpack},
    };
    // Both snapshots are taken once, before the loop, so every case is held against the untouched
    // start.
    const QStringList outsideBefore = filesOutsideTheUpdateFolder();
    const QByteArray installBefore = treeHash(installRoot);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // makeZip returns nothing when writing fails, and that must not pass for a refused
        // package. Even the archive without entries has bytes, namely its end record.
        ASSERT_FALSE(c.zip.isEmpty());
        publish(c.zip, c.changes, c.removed);
        service = makeService({20000, 1 << 20});
        ASSERT_EQ(check(), State::of(Phase::available));
        EXPECT_EQ(download(), State::failed(c.message));
        // A package that fails to unpack must leave no partial tree, hidden files included.
        if (c.message == unpack) {
            EXPECT_TRUE(QDir(UpdateService::stageDir())
                            .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        }
        EXPECT_EQ(filesOutsideTheUpdateFolder(), outsideBefore);
        EXPECT_EQ(treeHash(installRoot), installBefore);
    }
    // The log covers all the cases, so one wrongly accepted package is enough to fail here.
    EXPECT_FALSE(logLines().join('\n').contains("自动更新已备好"));
}

TEST_F(UpdateServiceTest, AKeptManifestCannotReinstallTheRunningOrAnOlderVersion) {
    for (const char* version : {"1.2", "v1.2.0", "1.1"}) {
        SCOPED_TRACE(version);
        service = makeService();
        // The package and its manifest carry the same version, so its age is the only ground for
        // refusal. "v1.2.0" checks that a prefix and a trailing zero do not make a version newer.
        publish(makeZip(murvaleTree(version)), {{"version", version}});
        ASSERT_EQ(check(), State::of(Phase::latest));
        // A failed check leaves the manifest kept, and a download may start from `failed`.
        server.route("/manifest", FakeReply::json("not json"));
        ASSERT_EQ(check().phase, Phase::failed);
        EXPECT_EQ(download(), State::failed("更新包不比当前版本新，已拒绝安装"));
        EXPECT_FALSE(QFileInfo::exists(UpdateService::stageDir() + "/Murvale"));
    }
}
