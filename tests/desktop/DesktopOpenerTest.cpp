/*
 * Checks how links and files are handed to the desktop's opener and how installed applications are
 * found. The fixture points the desktop search paths into a temporary home and puts a small shell
 * script in place of the real opener. Tests write desktop entries or associations there, call the
 * opener, and read back what the script recorded. Opening a file with a report also needs the
 * event loop to run, since the answer arrives through a callback.
 */
#include "desktop/DesktopOpener.h"

#include "support/TempHome.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// Desktop entries and associations in a private tree, and an "xdg-open" that writes down what
// it was given.
class DesktopOpenerTest : public TempHomeTest {
protected:
    void SetUp() override {
        savedDirs_ = qgetenv("XDG_DATA_DIRS");
        savedConfigDirs_ = qgetenv("XDG_CONFIG_DIRS");
        // Nothing is written below these two folders, so entries installed on the machine running
        // the test cannot change an answer.
        qputenv("XDG_DATA_DIRS", (home.path() + QStringLiteral("/system")).toUtf8());
        qputenv("XDG_CONFIG_DIRS", (home.path() + QStringLiteral("/sysconfig")).toUtf8());
        opened = home.path() + QStringLiteral("/opened.txt");
        const QString script = home.path() + QStringLiteral("/xdg-open");
        // The arguments are written one per line to a ".part" file, which is then renamed. The
        // waiting side looks for the final name, so it cannot read a half-written file.
        writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + opened.toUtf8() +
                              ".part\"\nmv \"" + opened.toUtf8() + ".part\" \"" + opened.toUtf8() +
                              "\"\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("MURVALE_TOOL_XDG_OPEN", script.toUtf8());
    }
    void TearDown() override {
        // A variable that was unset before comes back as an empty one. The XDG base directory
        // rules treat both alike.
        qputenv("XDG_DATA_DIRS", savedDirs_);
        qputenv("XDG_CONFIG_DIRS", savedConfigDirs_);
        qunsetenv("MURVALE_TOOL_XDG_OPEN");
    }

    // The id serves as file name and as display name. The given lines are appended to the same
    // group, so a test spells out just the keys it is about.
    void install(const QString& id, const QByteArray& entry) {
        writeFile(home.dataHome() + QStringLiteral("/applications/") + id +
                      QStringLiteral(".desktop"),
                  "[Desktop Entry]\nType=Application\nName=" + id.toUtf8() + "\n" + entry);
    }

    // What the fake opener received; the script runs detached, so it is waited for.
    QString openedWith() {
        // A script that does not run ends the wait after ten seconds instead of hanging the test.
        // The trim takes off the newline that the script's printf adds.
        QDeadlineTimer limit(10000);
        while (!QFile::exists(opened) && !limit.hasExpired())
            QThread::msleep(10);
        return QString::fromUtf8(readFile(opened)).trimmed();
    }

    // The file stays after it has been read, so a second wait in the same test could return at
    // once with the earlier answer.
    QString opened;

private:
    QByteArray savedDirs_, savedConfigDirs_;
};

TEST_F(DesktopOpenerTest, ASchemeIsHandledWhenAnEntryOrAnAssociationSaysSo) {
    EXPECT_FALSE(DesktopOpener::hasHandler(QStringLiteral("music")));
    install(QStringLiteral("player"),
            "Exec=player %U\nMimeType=audio/flac;x-scheme-handler/music;\n");
    // An entry marked hidden counts as removed, so the scheme it lists stays without a handler.
    install(QStringLiteral("hidden"), "Hidden=true\nMimeType=x-scheme-handler/tidal;\n");
    EXPECT_TRUE(DesktopOpener::hasHandler(QStringLiteral("music")));
    EXPECT_TRUE(DesktopOpener::hasHandler(QStringLiteral("MUSIC")));
    EXPECT_FALSE(DesktopOpener::hasHandler(QStringLiteral("tidal")));

    // No spotify.desktop is installed here: the association by itself is enough.
    writeFile(home.configHome() + QStringLiteral("/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/spotify=spotify.desktop\n");
    EXPECT_TRUE(DesktopOpener::hasHandler(QStringLiteral("spotify")));
}

TEST_F(DesktopOpenerTest, AnAddressWithoutAHandlerIsRefusedAndAWebAddressGoesToTheOpener) {
    DesktopOpener opener;
    EXPECT_FALSE(opener.openUrl(QUrl(QStringLiteral("music://music.apple.com/cn/search?term=x"))));
    EXPECT_FALSE(opener.openUrl(QUrl()));
    ASSERT_TRUE(opener.openUrl(QUrl(QStringLiteral("https://example.com/a?b=%20c"))));
    // The "%20" has to arrive still encoded; a decoded space would make it a different address.
    EXPECT_EQ(openedWith(), QStringLiteral("https://example.com/a?b=%20c"));
}

TEST_F(DesktopOpenerTest, FindsInstalledApplicationsAndTheirCommands) {
    DesktopOpener opener;
    install(QStringLiteral("qqmusic"),
            "Exec=\"/opt/qq music/qqmusic\" --quiet %U\nIcon=/nowhere.png\n");
    install(QStringLiteral("gone"), "Hidden=true\nExec=gone\n");
    const auto path = opener.applicationPath(QStringLiteral("qqmusic"));
    ASSERT_TRUE(path);
    EXPECT_FALSE(opener.applicationPath(QStringLiteral("gone")));
    // An id that climbs out of the applications folder finds nothing.
    EXPECT_FALSE(opener.applicationPath(QStringLiteral("../qqmusic")));
    EXPECT_FALSE(opener.applicationIcon(*path)) << "an icon file that is missing gives none";

    // The quotes keep the path with its space as one argument, and %U disappears because there is
    // no address to put in its place.
    EXPECT_EQ(DesktopOpener::commandLine(QStringLiteral("\"/opt/qq music/qqmusic\" --quiet %U")),
              (QStringList{QStringLiteral("/opt/qq music/qqmusic"), QStringLiteral("--quiet")}));
    // A doubled percent sign stands for a literal one, so "50%%" becomes "50%", while %f is
    // dropped like %U.
    EXPECT_EQ(
        DesktopOpener::commandLine(QStringLiteral("player --rate 50%% %f")),
        (QStringList{QStringLiteral("player"), QStringLiteral("--rate"), QStringLiteral("50%")}));
}

} // namespace

// The desktop's answer comes back: an opener that ends well took the file, one that fails (as
// xdg-open does when nothing opens the file's type) did not, and neither did a missing file.
TEST_F(DesktopOpenerTest, OpeningAFileReportsWhetherTheOpenerTookIt) {
    const QString file = home.path() + QStringLiteral("/correction.txt");
    writeFile(file, "# bands\n");
    DesktopOpener opener;
    // The callback is delivered while events are processed, so the loop runs them in short slices
    // until an answer is there. An empty result means that none came within 30 seconds, which is
    // different from an answer that reports a failure.
    auto openAndWait = [&](const QString& path) {
        std::optional<Result<void>> answer;
        opener.openFileReporting(path, [&](const Result<void>& opened) { answer = opened; });
        QDeadlineTimer limit(30000);
        while (!answer && !limit.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return answer;
    };

    const auto took = openAndWait(file);
    ASSERT_TRUE(took.has_value());
    EXPECT_TRUE(took->ok());
    EXPECT_EQ(openedWith(), file);

    const QString failing = home.path() + QStringLiteral("/failing-xdg-open");
    writeFile(failing, "#!/bin/sh\nexit 4\n");
    QFile::setPermissions(failing, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The opener object already exists when the variable changes, so this relies on the tool being
    // looked up again for each file.
    qputenv("MURVALE_TOOL_XDG_OPEN", failing.toUtf8());
    const auto refused = openAndWait(file);
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->ok());
    // The script's exit code 4 has to show up in the message.
    EXPECT_TRUE(refused->error().message.contains(QStringLiteral("status 4")))
        << refused->error().message.toStdString();

    const auto missing = openAndWait(home.path() + QStringLiteral("/nothing.txt"));
    // A path that does not exist is answered through the callback too, so a caller is not left
    // waiting.
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->ok());
}
