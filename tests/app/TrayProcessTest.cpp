#include "AppFixture.h"
#include "support/RealTimeWait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <functional>

namespace {

// The program on a real X server with a system tray: Xvfb, trayer as the tray, xdotool as the
// user. Each is started here and ended by its own process.
class TrayProcess : public TempHomeTest {
protected:
    void SetUp() override {
        UserDefaults::standard().setBool(QStringLiteral("serviceEnabled"), false);
        UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);

        // Xvfb picks a free display and writes its number on the descriptor named.
        xvfb.setProgram(QStringLiteral("Xvfb"));
        xvfb.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                           QStringLiteral("-screen"), QStringLiteral("0"),
                           QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp")});
        xvfb.start();
        ASSERT_TRUE(xvfb.waitForStarted(10000)) << "Xvfb is needed (scripts/bootstrap.sh)";
        ASSERT_TRUE(waitForRealTime([this] {
            xvfb.waitForReadyRead(100);
            display += QString::fromLatin1(xvfb.readAllStandardOutput());
            return display.contains(u'\n');
        }));
        display = u':' + display.trimmed();

        env = offlineEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));

        trayer.setProcessEnvironment(env);
        trayer.setProgram(QStringLiteral("trayer"));
        trayer.setArguments({QStringLiteral("--edge"), QStringLiteral("top"),
                             QStringLiteral("--align"), QStringLiteral("right"),
                             QStringLiteral("--widthtype"), QStringLiteral("request"),
                             QStringLiteral("--height"), QStringLiteral("24"),
                             QStringLiteral("--SetDockType"), QStringLiteral("true")});
        trayer.start();
        ASSERT_TRUE(trayer.waitForStarted(10000)) << "trayer is needed (scripts/bootstrap.sh)";
        // The panel can take long to come up on a loaded machine; it is not what is tested.
        ASSERT_TRUE(waitForRealTime([this] { return tree().contains(QStringLiteral("\"panel\"")); },
                                    60000));

        murvale.setProcessEnvironment(env);
        murvale.setProgram(QStringLiteral(MURVALE_PROGRAM));
        murvale.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        murvale.start();
        ASSERT_TRUE(murvale.waitForStarted(10000));
    }

    void TearDown() override {
        for (QProcess* process : {&murvale, &trayer, &xvfb}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    QString run(const QString& program, const QStringList& arguments) {
        QProcess tool;
        tool.setProcessEnvironment(env);
        tool.start(program, arguments);
        tool.waitForFinished(10000);
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

    QString tree() {
        return run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    }

    // The program's top-level windows of this width (and any height): id and geometry.
    struct Window {
        QString id;
        QRect frame;
    };
    QList<Window> windows(int width) {
        static const QRegularExpression line(QStringLiteral(
            R"((0x[0-9a-f]+) "Murvale": \("Murvale" "Murvale"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))"));
        QList<Window> found;
        for (const QString& text : tree().split(u'\n')) {
            const QRegularExpressionMatch m = line.match(text);
            if (!m.hasMatch() || m.captured(2).toInt() != width) continue;
            found.append({m.captured(1), QRect(m.captured(4).toInt(), m.captured(5).toInt(),
                                               m.captured(2).toInt(), m.captured(3).toInt())});
        }
        return found;
    }

    // Where trayer's panel is; empty until it shows.
    QRect panel() {
        static const QRegularExpression line(
            QStringLiteral(R"("panel": \("panel" "trayer"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))"));
        const QRegularExpressionMatch m = line.match(tree());
        if (!m.hasMatch()) return QRect();
        return QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(),
                     m.captured(2).toInt());
    }

    bool mapped(const QString& id) {
        return run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id})
            .contains(QStringLiteral("Map State: IsViewable"));
    }

    void xdotool(const QStringList& arguments) { run(QStringLiteral("xdotool"), arguments); }

    QProcess xvfb, trayer, murvale;
    QString display;
    QProcessEnvironment env;
};

TEST_F(TrayProcess, TheTrayIconOpensThePopoverAndTheHotKeyTogglesIt) {
    // The icon is embedded in the tray: a small window of the program inside trayer's panel
    // (before that it is a window of its own elsewhere).
    Window icon;
    ASSERT_TRUE(waitForRealTime([&] {
        const QRect tray = panel();
        for (const int side : {16, 18, 20, 22, 24}) {
            for (const Window& found : windows(side)) {
                if (!tray.contains(found.frame.center()) || !mapped(found.id)) continue;
                icon = found;
                return true;
            }
        }
        return false;
    })) << tree().toStdString();
    const QPoint centre = icon.frame.center();
    auto click = [&] {
        xdotool({QStringLiteral("mousemove"), QString::number(centre.x()),
                 QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("1")});
    };

    click();
    Window popover;
    ASSERT_TRUE(waitForRealTime([&] {
        const QList<Window> found = windows(340);
        if (found.isEmpty() || !mapped(found.first().id)) return false;
        popover = found.first();
        return true;
    })) << tree().toStdString();
    EXPECT_EQ(popover.frame.width(), 340);
    EXPECT_GE(popover.frame.height(), 160);
    EXPECT_GE(popover.frame.top(), icon.frame.bottom()) << "it hangs below the tray";

    // Pressed again, the icon closes it, once.
    click();
    ASSERT_TRUE(waitForRealTime([&] { return !mapped(popover.id); }));

    const QStringList hotKey{QStringLiteral("key"), QStringLiteral("ctrl+alt+super+a")};
    xdotool(hotKey);
    ASSERT_TRUE(waitForRealTime([&] { return mapped(popover.id); }));
    xdotool(hotKey);
    ASSERT_TRUE(waitForRealTime([&] { return !mapped(popover.id); }));

    // A press elsewhere on the screen closes an open popover.
    click();
    ASSERT_TRUE(waitForRealTime([&] { return mapped(popover.id); }));
    xdotool({QStringLiteral("mousemove"), QStringLiteral("200"), QStringLiteral("500"),
             QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(waitForRealTime([&] { return !mapped(popover.id); }));
}

} // namespace
