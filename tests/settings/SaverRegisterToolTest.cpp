/*
 * Runs the registration tool on an .xscreensaver file in a temporary home and checks its exit code
 * and the file it leaves. Tests place a sample with useSample(), call run(), then look at the
 * parsed list from entries() or at the raw bytes. The tool answers 0 when the wall is registered,
 * 1 when there is no list to add it to and 2 for arguments it refuses.
 */
#include "UpdateTestKit.h"

#include "support/TempHome.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

class SaverRegisterTool : public TempHomeTest {
protected:
    QString file() const { return home.path() + "/.xscreensaver"; }

    void useSample(const QString& name) {
        ASSERT_TRUE(writeFile(file(), readFile(MURVALE_TEST_FIXTURES "/xscreensaver/" + name)));
    }

    int run(const QStringList& arguments) {
        QProcess tool;
        tool.start(MURVALE_SAVER_REGISTER, arguments);
        EXPECT_TRUE(tool.waitForFinished(10000));
        // A crash gives -1, which no normal exit code can equal.
        return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    }

    // The entries of the programs list as the file holds them now, trimmed.
    QStringList entries() const {
        QStringList found;
        bool inList = false;
        for (const QString& line : QString::fromUtf8(readFile(file())).split('\n')) {
            if (line.startsWith("programs:")) {
                inList = true;
                continue;
            }
            if (!inList) continue;
            // Each entry's line ends in a continuation backslash, so the first line without one
            // closes the list.
            if (!line.endsWith('\\')) break;
            // For "maze -root \n\" the first cut takes the continuation backslash and the second
            // the two characters of the written "\n", leaving "maze -root".
            found.append(line.chopped(1).trimmed().chopped(2).trimmed()); // drops "\n"
        }
        return found;
    }
};

const QString wall = "/home/u/Apps/Murvale/bin/MurvaleWall";

} // namespace

TEST_F(SaverRegisterTool, AddsTheWallToTheListAndLeavesTheRestAlone) {
    useSample("programs.xscreensaver");
    const QByteArray before = readFile(file());
    ASSERT_EQ(run({"-a", wall}), 0);
    EXPECT_EQ(
        entries(),
        (QStringList{"maze -root", "GL: \t\t\t\tsuperquadrics -root", "-\t\t\t\txflame -root",
                     "\"Qix (solid)\"  qix -root -solid -segments 100",
                     "- GL: \t\t\t\tsproingies -root", "\"Murvale专辑墙\" " + wall + " --root"}));
    const QByteArray after = readFile(file());
    // Everything before the list must stay byte for byte, and the settings after it must still
    // follow.
    EXPECT_TRUE(after.startsWith(before.left(before.indexOf("programs:"))));
    EXPECT_TRUE(after.endsWith("\npointerHysteresis:\t10\nauthWarningSlack:\t20\n"));

    // Registered already: the file is not rewritten.
    ASSERT_EQ(run({"-a", wall}), 0);
    EXPECT_EQ(readFile(file()), after);
}

TEST_F(SaverRegisterTool, ReplacesAnOlderEntryKeepingItsDisabledMark) {
    useSample("older-entry.xscreensaver");
    ASSERT_EQ(run({"-a", wall}), 0);
    // The entry is replaced in its own place, second of three, and the leading "-" that disables
    // it stays.
    EXPECT_EQ(entries(), (QStringList{"maze -root", "-\t\"Murvale专辑墙\" " + wall + " --root",
                                      "xflame -root"}));
    EXPECT_TRUE(readFile(file()).endsWith("\nmode:\t\tone\n"));
}

TEST_F(SaverRegisterTool, WithoutAListNothingIsWritten) {
    ASSERT_EQ(run({"-a", wall}), 1);
    EXPECT_FALSE(QFile::exists(file()));

    useSample("no-programs.xscreensaver");
    const QByteArray before = readFile(file());
    EXPECT_EQ(run({"-a", wall}), 1);
    EXPECT_EQ(readFile(file()), before);

    useSample("programs.xscreensaver");
    const QByteArray sample = readFile(file());
    // A relative path, a backslash, a line break, a missing option and an unknown one are each
    // refused before the file is touched.
    for (const QStringList& bad :
         {QStringList{"-a", "relative/MurvaleWall"}, QStringList{"-a", "/back\\slash/MurvaleWall"},
          QStringList{"-a", "/new\nline"}, QStringList{wall}, QStringList{"-r", wall}}) {
        EXPECT_EQ(run(bad), 2) << bad.join(' ').toStdString();
        EXPECT_EQ(readFile(file()), sample);
    }
}

TEST_F(SaverRegisterTool, OddPathsBecomeOneLiteralShellWord) {
    useSample("programs.xscreensaver");
    const QString odd = "/home/u/My Apps/it's $(here)/Murvale/bin/MurvaleWall";
    ASSERT_EQ(run({"-a", odd}), 0);
    const QString entry = entries().last();
    const QString prefix = "\"Murvale专辑墙\" ";
    ASSERT_TRUE(entry.startsWith(prefix) && entry.endsWith(" --root")) << entry.toStdString();
    const QString word = entry.mid(prefix.size()).chopped(QString(" --root").size());
    // A backslash is an escape character in this file, so the quoting has to do without it.
    EXPECT_FALSE(word.contains('\\'));
    QProcess sh;
    // The shell must give back the exact path. A badly quoted word would run $(here) or split at
    // the space, and printf would then join the pieces without it.
    sh.start("/bin/sh", {"-c", "printf %s " + word});
    ASSERT_TRUE(sh.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), odd);
}
