/*
 * Tests the wall program from outside: how its arguments choose a drawing target, and how the real
 * executable behaves on an X server. Each X11Session test gets its own Xvfb, temporary data folder
 * and covers, then starts the wall and watches it through its log on standard error, xwininfo for
 * its window and xwd for its pixels. Other processes answer in their own time, so conditions are
 * polled with eventually() instead of being checked once.
 */
#include "WallFixture.h"

#include "wall/WallHost.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>

using Mode = WallHost::Options::Mode;

// One dash works like two. --root takes its window from the saver's variable and falls back to
// full screen when that is empty or no number, while --window-id goes by its own value and treats
// a missing or bad one as an error. Decimal and hexadecimal are both read: 27262981 is 0x1a00005.
TEST(Host, ArgumentsChooseWhereTheWallIsDrawn) {
    const struct {
        QStringList arguments;
        QByteArray saverWindow;
        Mode mode;
        bool preview;
        unsigned long long windowId;
        bool error;
    } cases[] = {
        {{}, {}, Mode::fullScreen, false, 0, false},
        {{"--root"}, "0x1a00005", Mode::foreignWindow, false, 0x1a00005, false},
        {{"-root"}, "27262981", Mode::foreignWindow, false, 27262981, false},
        {{"--root"}, {}, Mode::fullScreen, false, 0, false},
        {{"--root"}, "garbage", Mode::fullScreen, false, 0, false},
        {{"--window-id", "0x400007"}, {}, Mode::foreignWindow, false, 0x400007, false},
        {{"-window-id", "77"}, "0x5", Mode::foreignWindow, false, 77, false},
        {{"--window"}, {}, Mode::window, false, 0, false},
        {{"--preview"}, {}, Mode::window, true, 0, false},
        {{"--window-id"}, {}, Mode::fullScreen, false, 0, true},
        {{"--window-id", "zero"}, {}, Mode::fullScreen, false, 0, true},
        {{"--fast"}, {}, Mode::fullScreen, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString() + " / " + c.saverWindow.toStdString());
        const WallHost::Options options = WallHost::parse(c.arguments, c.saverWindow);
        EXPECT_EQ(!options.error.isEmpty(), c.error);
        // After an error the other fields carry no promise, so they are not compared.
        if (c.error) continue;
        EXPECT_EQ(options.mode, c.mode);
        EXPECT_EQ(options.preview, c.preview);
        EXPECT_EQ(options.windowId, c.windowId);
    }
}

namespace {

// Waits for something outside the test (an X server, another process) to become true.
bool eventually(const std::function<bool()>& condition, int milliseconds = 15000) {
    // The condition is tried before the clock is looked at, so it runs at least once. The limit is
    // checked between tries only: a slow condition can overrun it.
    const QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(50);
    }
    return true;
}

// A private X server and the tools that talk to it; everything started is ended by its pid.
class X11Session : public ::testing::Test {
protected:
    void SetUp() override {
        server_.setProgram(QStringLiteral("Xvfb"));
        // With -displayfd the server picks a free display number and writes it to the given
        // descriptor, here standard output, so sessions running side by side do not clash.
        server_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                              QStringLiteral("-screen"), QStringLiteral("0"),
                              QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                              QStringLiteral("tcp")});
        server_.start();
        ASSERT_TRUE(server_.waitForStarted(10000)) << "Xvfb cannot start";
        // Waits for a whole line, since a number read too early could be cut short.
        ASSERT_TRUE(eventually([&] {
            server_.waitForReadyRead(100);
            return server_.canReadLine();
        })) << "Xvfb gave no display";
        // A line "99" becomes the display name ":99".
        display_ = QStringLiteral(":") + QString::fromLatin1(server_.readLine().trimmed());
        // This is the covers folder below the XDG_DATA_HOME that environment() sets; the two must
        // stay in step or the wall finds no covers.
        coversRoot_ = home_.path() + QStringLiteral("/data/Murvale/covers/played");
        QDir().mkpath(coversRoot_);
        // Six hues 60 degrees apart, none near black, so that litPixels() counts them.
        for (int i = 0; i < 6; ++i) {
            solid(QColor::fromHsv(i * 60, 200, 220), 64)
                .save(coversRoot_ + QStringLiteral("/%1-%1.png").arg(i));
        }
    }

    void TearDown() override {
        // The clients go before the server, so that they do not lose their display first.
        // GoogleTest also calls this after a failed SetUp(), when some of the processes never
        // started; those are skipped.
        for (QProcess* process : {&wall_, &xev_, &server_}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            // A process that ignores the polite request for 5 s is killed, so none is left over
            // for the next test.
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_);
        // Forces the X11 platform, even where the caller's session uses Wayland or asks for an
        // offscreen run.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.path());
        return env;
    }

    // Runs a tool to its end and returns what it printed. A tool that cannot start or hangs for 10
    // s gives an empty array, which callers take as "nothing yet"; the exit code is not looked at.
    QByteArray tool(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(program, arguments);
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
            return {};
        }
        return process.readAllStandardOutput();
    }

    // Opens a plain X window (xev's) for the wall to draw into; answers its id.
    QString openParentWindow() {
        xev_.setProcessEnvironment(environment());
        xev_.start(QStringLiteral("xev"),
                   {QStringLiteral("-geometry"), QStringLiteral("480x300+0+0"),
                    QStringLiteral("-event"), QStringLiteral("structure")});
        static const QRegularExpression outer(QStringLiteral("Outer window is (0x[0-9a-f]+)"));
        QString id;
        // A timeout is not reported here: the id stays empty and the calling test asserts on that.
        eventually([&] {
            xev_.waitForReadyRead(100);
            // peek() leaves the output in the buffer, so an id that arrives in two pieces is
            // matched once the rest is there.
            const auto match = outer.match(QString::fromLatin1(xev_.peek(4096)));
            if (match.hasMatch()) id = match.captured(1);
            return !id.isEmpty();
        });
        return id;
    }

    void startWall(const QStringList& arguments, const QString& saverWindow = {}) {
        QProcessEnvironment env = environment();
        // The variable is set only when a window is given.
        if (!saverWindow.isEmpty()) env.insert(QStringLiteral("XSCREENSAVER_WINDOW"), saverWindow);
        wall_.setProcessEnvironment(env);
        // Standard output goes to the test's own, while standard error stays readable for
        // wallLogged().
        wall_.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        wall_.start(QStringLiteral(WALL_EXECUTABLE), arguments);
        // A failed ASSERT leaves only this helper; the calling test goes on and fails at its next
        // wait.
        ASSERT_TRUE(wall_.waitForStarted(10000));
    }

    bool wallLogged(const QString& line) {
        return eventually([&] {
            wall_.waitForReadyRead(100);
            // Output is added to what came before, so a line split between two reads still
            // matches, and so does one that arrived during an earlier wait.
            log_ += QString::fromUtf8(wall_.readAllStandardError());
            return log_.contains(line);
        });
    }

    // The wall's own window inside `parent`: its id and size, as xwininfo tells them.
    std::pair<QString, QSize> wallChild(const QString& parent) {
        // The line starts with the window's id and quoted name, and its geometry follows two
        // spaces: "480x300+0+0" gives 480 and 300.
        static const QRegularExpression child(
            QStringLiteral("(0x[0-9a-f]+) \"MurvaleWall\".*  (\\d+)x(\\d+)\\+"));
        const auto match = child.match(
            QString::fromLatin1(tool(QStringLiteral("xwininfo"), {QStringLiteral("-children"),
                                                                  QStringLiteral("-id"), parent})));
        // Without a match the size is the invalid QSize(-1, -1), unequal to any real size, so a
        // caller's polling goes on.
        if (!match.hasMatch()) return {};
        return {match.captured(1), QSize(match.captured(2).toInt(), match.captured(3).toInt())};
    }

    // The window's pixels, from an xwd dump of it; null unless they come 32 bits each.
    QImage grab(const QString& window) {
        const QByteArray dump =
            tool(QStringLiteral("xwd"), {QStringLiteral("-silent"), QStringLiteral("-id"), window});
        // The fixed part of an xwd header is 25 fields of 4 bytes; with fewer than 100 bytes the
        // reads below would leave the buffer.
        if (dump.size() < 100) return {};
        const auto field = [&](int i) { return qFromBigEndian<quint32>(dump.constData() + 4 * i); };
        const quint32 headerSize = field(0), width = field(4), height = field(5),
                      bytesPerLine = field(12), bitsPerPixel = field(11), colours = field(19);
        // The pixels follow the header and a colour table of 12 bytes an entry. A header of 112
        // bytes and 256 colours put them at 112 + 3072 = 3184.
        const qsizetype start = headerSize + colours * 12;
        // Other layouts are refused, not converted, and the dump must hold all its rows before one
        // is read.
        if (width == 0 || bitsPerPixel != 32 || field(7) != 0 /* LSBFirst */ ||
            dump.size() < start + qsizetype(bytesPerLine) * height)
            return {};
        QImage image(int(width), int(height), QImage::Format_RGB32);
        for (quint32 y = 0; y < height; ++y) {
            // Rows are stepped by the dump's own line length, which may include padding beyond the
            // width.
            const auto* row = reinterpret_cast<const quint32*>(dump.constData() + start +
                                                               qsizetype(y) * bytesPerLine);
            auto* out = reinterpret_cast<quint32*>(image.scanLine(int(y)));
            // The top byte is no part of the colour in the dump; Format_RGB32 wants it to be 0xff.
            for (quint32 x = 0; x < width; ++x) out[x] = 0xff000000 | row[x];
        }
        return image;
    }

    // How many pixels of the window are not black.
    int litPixels(const QString& window) {
        const QImage image = grab(window);
        // -1 tells a failed grab from a window that is all black, which gives 0; both stay below
        // the limits the tests use.
        if (image.isNull()) return -1;
        int lit = 0;
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            // The mask drops the filled top byte, without which every pixel would count as lit.
            for (int x = 0; x < image.width(); ++x) lit += (row[x] & 0xffffff) != 0;
        }
        return lit;
    }

    // Declared first and so destroyed last, after the processes that use the folder.
    QTemporaryDir home_;
    QString coversRoot_;
    QString display_;
    QProcess server_;
    QProcess xev_;
    QProcess wall_;
    QString log_;
};

} // namespace

TEST_F(X11Session, DrawsIntoTheSaverWindowFollowsItsSizeAndEndsWithIt) {
    const QString parent = openParentWindow();
    ASSERT_FALSE(parent.isEmpty()) << "xev opened no window";
    // The window reaches the wall through the saver's variable, not through an argument.
    startWall({QStringLiteral("--root")}, parent);
    ASSERT_TRUE(wallLogged(QStringLiteral("startAnimation bounds={{0, 0}, {480, 300}} covers=")))
        << log_.toStdString();
    EXPECT_TRUE(log_.contains(QStringLiteral("VC loadView")));

    std::pair<QString, QSize> child;
    // The assignment inside the condition keeps the id of the last window seen for the pixel
    // checks below.
    ASSERT_TRUE(eventually([&] { return (child = wallChild(parent)).second == QSize(480, 300); }));
    // More than 72000 lit pixels, half the window: a few early covers are not enough.
    EXPECT_TRUE(eventually([&] { return litPixels(child.first) > 480 * 300 / 2; }))
        << "the covers never showed";

    // Only the parent is resized; the wall has to notice and resize its own window.
    tool(QStringLiteral("xdotool"),
         {QStringLiteral("windowsize"), parent, QStringLiteral("640"), QStringLiteral("360")});
    EXPECT_TRUE(eventually([&] { return wallChild(parent).second == QSize(640, 360); }));

    // XScreenSaver destroys the window: the wall ends with it.
    xev_.terminate();
    // When xev's connection ends, the server destroys its window and the wall's child with it.
    ASSERT_TRUE(xev_.waitForFinished(10000));
    ASSERT_TRUE(wall_.waitForFinished(10000));
    // The wall must leave by itself with code 0, not crash on an X error about the lost window.
    EXPECT_EQ(wall_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(wall_.exitCode(), 0);
}

// Once settled the wall pans left: a later picture of the window is the earlier one moved left
// by whole pixels, with the new strip at the right.
TEST_F(X11Session, TheSettledWallMovesLeftOnScreen) {
    const QString parent = openParentWindow();
    ASSERT_FALSE(parent.isEmpty()) << "xev opened no window";
    startWall({QStringLiteral("--window-id"), parent});
    std::pair<QString, QSize> child;
    ASSERT_TRUE(eventually([&] { return (child = wallChild(parent)).second == QSize(480, 300); }));
    ASSERT_TRUE(eventually([&] { return litPixels(child.first) > 480 * 300 / 2; }));

    // 1.7 points a second in a 300-point-high window: a few pixels between two pictures.
    int moved = 0;
    // One try takes over 1.5 s, so the limit is raised to 30 s to leave room for several. A pair
    // of pictures taken while covers still come in does not match, and the next try takes a new
    // pair.
    const bool pans = eventually(
        [&] {
            const QImage before = grab(child.first);
            QThread::msleep(1500);
            const QImage after = grab(child.first);
            if (before.isNull() || after.isNull()) return false;
            const int w = before.width(), h = before.height();
            // For a shift of 3 in a 480 wide window, columns 0 to 476 of the later picture must
            // equal columns 3 to 479 of the earlier one. Starting at 1 keeps a wall that stands
            // still from passing; 12 is well above the 2.6 points that 1.5 s should bring.
            for (int dx = 1; dx <= 12; ++dx) {
                if (after.copy(0, 0, w - dx, h) == before.copy(dx, 0, w - dx, h)) {
                    moved = dx;
                    return true;
                }
            }
            return false;
        },
        30000);
    EXPECT_TRUE(pans) << "the picture never moved left by whole pixels";
    EXPECT_GE(moved, 1);
}

TEST_F(X11Session, ATerminationSignalEndsTheWallAtOnce) {
    const QString parent = openParentWindow();
    ASSERT_FALSE(parent.isEmpty());
    startWall({QStringLiteral("--window-id"), parent});
    // Waiting for the start makes sure that the signal reaches a running animation.
    ASSERT_TRUE(wallLogged(QStringLiteral("startAnimation bounds=")));
    wall_.terminate();
    ASSERT_TRUE(wall_.waitForFinished(30000));
    // A process ended by the signal's default action would be reported as a crash, so a normal
    // exit shows that the wall handled the signal.
    EXPECT_EQ(wall_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(wall_.exitCode(), 0);
}

TEST_F(X11Session, WindowModeOpensA1280By720Window) {
    startWall({QStringLiteral("--window")});
    ASSERT_TRUE(wallLogged(QStringLiteral("startAnimation bounds={{0, 0}, {1280, 720}}")))
        << log_.toStdString();
    QString window;
    ASSERT_TRUE(eventually([&] {
        // No parent window is there to search from, so the window is looked up by its exact title;
        // of several ids, one to a line, the first is taken.
        window = QString::fromLatin1(tool(QStringLiteral("xdotool"),
                                          {QStringLiteral("search"), QStringLiteral("--name"),
                                           QStringLiteral("^MurvaleWall$")}))
                     .section(u'\n', 0, 0);
        return !window.isEmpty();
    }));
    // Half of 1280 x 720 is 460800 pixels.
    EXPECT_TRUE(eventually([&] { return litPixels(window) > 1280 * 720 / 2; }));
    wall_.terminate();
    ASSERT_TRUE(wall_.waitForFinished(30000));
}
