#include "AppFixture.h"
#include "app/TrayStatusItem.h"
#include "support/RealTimeWait.h"
#include "support/TrayDesktop.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QtEndian>

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>

#include <cstdio>
#include <functional>

namespace {

// The program on a real X server with a system tray: Xvfb, trayer as the tray, xdotool as the
// user, xwd as the eye. Each is started here and ended by its own process.
class TrayProcess : public TempHomeTest {
protected:
    // What runs in the tray: the program, unless a test chooses otherwise before SetUp.
    QString program = QStringLiteral(MURVALE_PROGRAM);
    QStringList programArguments;

    void SetUp() override {
        UserDefaults::standard().setBool(QStringLiteral("serviceEnabled"), false);
        UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
        ASSERT_NO_FATAL_FAILURE(launch());
    }

    // Starts the desktop, its panel in `panelColour` when that is valid, and the program in its
    // tray.
    void launch(const QColor& panelColour = QColor(),
                const std::function<void()>& beforeProgram = {}) {
        QProcessEnvironment base = offlineEnvironment();
        base.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
        ASSERT_EQ(desktop.start(base, panelColour), QString());
        env = desktop.environment();
        if (beforeProgram) beforeProgram();

        murvale.setProcessEnvironment(env);
        murvale.setProgram(program);
        murvale.setArguments(programArguments);
        murvale.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        murvale.start();
        ASSERT_TRUE(murvale.waitForStarted(10000));
    }

    // Ends the program and the desktop, for a test that starts them again.
    void end() {
        if (murvale.state() != QProcess::NotRunning) {
            murvale.kill();
            murvale.waitForFinished(5000);
        }
        desktop.stop();
    }

    void TearDown() override { end(); }

    QString run(const QString& program, const QStringList& arguments) {
        return desktop.run(program, arguments);
    }
    QString tree() { return desktop.tree(); }
    // trayer's panel window.
    QString panelWindow() {
        static const QRegularExpression line(
            QStringLiteral(R"((0x[0-9a-f]+) "panel": \("panel" "trayer"\))"));
        return line.match(tree()).captured(1);
    }
    QRect panel() { return desktop.panel(); }

    // The program's top-level windows of this width (and any height): id and geometry.
    struct Window {
        QString id;
        QRect frame;
    };
    QList<Window> windows(int width) {
        static const QRegularExpression line(QStringLiteral(
            R"((0x[0-9a-f]+) "Murvale": \("[^"]*" "Murvale"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))"));
        QList<Window> found;
        for (const QString& text : tree().split(u'\n')) {
            const QRegularExpressionMatch m = line.match(text);
            if (!m.hasMatch() || m.captured(2).toInt() != width) continue;
            found.append({m.captured(1), QRect(m.captured(4).toInt(), m.captured(5).toInt(),
                                               m.captured(2).toInt(), m.captured(3).toInt())});
        }
        return found;
    }

    bool mapped(const QString& id) {
        return run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id})
            .contains(QStringLiteral("Map State: IsViewable"));
    }

    void xdotool(const QStringList& arguments) { run(QStringLiteral("xdotool"), arguments); }

    // The program's icon once the tray has embedded it: a small window inside trayer's panel
    // (before that it is a window of its own elsewhere).
    Window trayIcon() {
        Window icon;
        const bool found = waitForRealTime(
            [&] {
                const QRect tray = panel();
                for (const int side : {16, 18, 20, 22, 24}) {
                    for (const Window& window : windows(side)) {
                        if (!tray.contains(window.frame.center()) || !mapped(window.id)) continue;
                        icon = window;
                        return true;
                    }
                }
                return false;
            },
            60000);
        EXPECT_TRUE(found) << tree().toStdString();
        return icon;
    }

    // What a window shows, as xwd dumps it: a big-endian header, then lines of 3 or 4 bytes a
    // pixel in the server's byte order.
    QImage windowShot(const QString& id) {
        QProcess xwd;
        xwd.setProcessEnvironment(env);
        xwd.start(QStringLiteral("xwd"), {QStringLiteral("-id"), id, QStringLiteral("-silent")});
        xwd.waitForFinished(10000);
        const QByteArray dump = xwd.readAllStandardOutput();
        auto field = [&](int index) {
            return dump.size() < 100 ? 0u : qFromBigEndian<quint32>(dump.constData() + 4 * index);
        };
        const quint32 headerSize = field(0), width = field(4), height = field(5);
        const quint32 byteOrder = field(7), bytesPerLine = field(12), colours = field(19);
        const quint32 bytesPerPixel = width ? bytesPerLine / width : 0;
        const qint64 start = qint64(headerSize) + qint64(colours) * 12;
        if ((bytesPerPixel != 3 && bytesPerPixel != 4) ||
            start + qint64(bytesPerLine) * height > dump.size())
            return {};
        QImage image(int(width), int(height), QImage::Format_RGB32);
        for (int y = 0; y < int(height); ++y) {
            const auto* line =
                reinterpret_cast<const uchar*>(dump.constData() + start + qint64(y) * bytesPerLine);
            for (int x = 0; x < int(width); ++x) {
                const uchar* p = line + bytesPerPixel * x;
                quint32 pixel = 0;
                for (quint32 b = 0; b < bytesPerPixel; ++b) {
                    const quint32 shift = byteOrder == 0 ? 8 * b : 8 * (bytesPerPixel - 1 - b);
                    pixel |= quint32(p[b]) << shift;
                }
                image.setPixel(x, y, 0xff000000u | (pixel & 0xffffffu));
            }
        }
        return image;
    }

    // The part of a picture drawn in something other than the colour of its top left corner.
    static QRect drawnArea(const QImage& shot) {
        if (shot.isNull()) return {};
        const QColor ground = shot.pixelColor(0, 0);
        QRect drawn;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                const int difference = std::abs(c.red() - ground.red()) +
                                       std::abs(c.green() - ground.green()) +
                                       std::abs(c.blue() - ground.blue());
                if (difference > 60) drawn |= QRect(x, y, 1, 1);
            }
        }
        return drawn;
    }

    // The icon fills the slot the tray gave it: a rate text beside it would shrink it to a
    // fraction of the slot's height.
    void expectIconFillsItsSlot(const Window& icon) {
        const int side = std::min(icon.frame.width(), icon.frame.height());
        QRect drawn;
        const bool filled = waitForRealTime([&] {
            drawn = drawnArea(windowShot(icon.id));
            return drawn.width() >= side * 8 / 10 && drawn.height() >= side * 8 / 10;
        });
        EXPECT_TRUE(filled) << "slot " << icon.frame.width() << "x" << icon.frame.height()
                            << ", drawn " << drawn.width() << "x" << drawn.height();
    }

    // Sets the colours of the freedesktop tray on its manager window, as a themed panel does;
    // false while no tray manager is there.
    bool setTrayColours(const QColor& foreground) {
        const QByteArray display = env.value(QStringLiteral("DISPLAY")).toLocal8Bit();
        int screen = 0;
        xcb_connection_t* c = xcb_connect(display.constData(), &screen);
        bool set = false;
        if (xcb_connection_has_error(c) == 0) {
            auto atom = [c](const QByteArray& name) {
                xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                    c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.constData()), nullptr);
                const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
                std::free(reply);
                return value;
            };
            const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S" + QByteArray::number(screen));
            xcb_get_selection_owner_reply_t* owner =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
            if (owner && owner->owner != XCB_WINDOW_NONE) {
                const QRgba64 rgb = foreground.rgba64();
                // Foreground, error, warning, success.
                std::array<uint32_t, 12> colours{};
                for (int i = 0; i < 4; ++i) {
                    colours[3 * i] = rgb.red();
                    colours[3 * i + 1] = rgb.green();
                    colours[3 * i + 2] = rgb.blue();
                }
                const xcb_atom_t property = atom("_NET_SYSTEM_TRAY_COLORS");
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, owner->owner, property,
                                    XCB_ATOM_CARDINAL, 32, uint32_t(colours.size()),
                                    colours.data());
                // Read back before hanging up: a server that reads the request and the hang-up
                // together may drop the request, and the program must find the colours set.
                xcb_get_property_reply_t* back = xcb_get_property_reply(
                    c, xcb_get_property(c, 0, owner->owner, property, XCB_ATOM_CARDINAL, 0, 12),
                    nullptr);
                set = back && back->format == 32 && back->value_len == colours.size();
                std::free(back);
            }
            std::free(owner);
        }
        xcb_disconnect(c);
        return set;
    }

    TrayDesktop desktop;
    QProcess murvale;
    QProcessEnvironment env;
};

TEST_F(TrayProcess, TheTrayIconOpensThePopoverAndTheHotKeyTogglesIt) {
    const Window icon = trayIcon();
    ASSERT_FALSE(icon.id.isEmpty());
    expectIconFillsItsSlot(icon);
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

// With a rate title, as while a track plays, the icon still has the whole slot.
class TrayItemProcess : public TrayProcess {
protected:
    TrayItemProcess() {
        program = QStringLiteral(MURVALE_TRAY_ITEM);
        programArguments = {QStringLiteral(MURVALE_TRAY_PICTURE), QStringLiteral(" 192")};
    }
};

TEST_F(TrayItemProcess, TheRateTitleLeavesTheIconItsWholeSlot) {
    const Window icon = trayIcon();
    ASSERT_FALSE(icon.id.isEmpty());
    expectIconFillsItsSlot(icon);
}

// On a dark and on a light panel the icon reads: its drawn pixels stand out from the panel by
// at least 3:1 (the web's accessibility figure for graphics), the template and the green notice
// icon alike, and the green stays green.
class TrayPanelProcess : public TrayItemProcess {
protected:
    void SetUp() override {}
};

TEST_F(TrayPanelProcess, TheIconReadsOnDarkAndLightPanels) {
    const QString green = QStringLiteral("78,138,80");
    for (const QColor panelColour : {QColor(0x1F, 0x1F, 0x1F), QColor(0xF0, 0xF0, 0xF0)}) {
        for (const QString& tint : {QString(), green}) {
            const std::string what = panelColour.name().toStdString() + " panel, " +
                                     (tint.isEmpty() ? "template icon" : "green icon");
            SCOPED_TRACE(what);
            programArguments = {QStringLiteral(MURVALE_TRAY_PICTURE), QStringLiteral(" 44.1")};
            if (!tint.isEmpty()) programArguments << tint;
            ASSERT_NO_FATAL_FAILURE(launch(panelColour));
            const Window icon = trayIcon();
            ASSERT_FALSE(icon.id.isEmpty());

            // The panel as the server shows it (trayer's tint may round by one step).
            QColor panelShown;
            ASSERT_TRUE(waitForRealTime([&] {
                const QImage strip = windowShot(panelWindow());
                if (strip.isNull()) return false;
                panelShown = strip.pixelColor(0, strip.height() - 1);
                return true;
            }));
            EXPECT_LT(std::abs(panelShown.red() - panelColour.red()), 4)
                << panelShown.name().toStdString();

            // Once drawn, the icon's visible pixels and the share of them that reach 3:1.
            int drawn = 0, legible = 0, greenish = 0;
            double best = 1;
            const bool read = waitForRealTime([&] {
                const QImage shot = windowShot(icon.id);
                drawn = legible = greenish = 0;
                best = 1;
                for (int y = 0; y < shot.height(); ++y) {
                    for (int x = 0; x < shot.width(); ++x) {
                        const QColor c = shot.pixelColor(x, y);
                        const double ratio = TrayStatusItem::contrast(c, panelShown);
                        best = std::max(best, ratio);
                        if (ratio >= 1.25) ++drawn;
                        if (ratio >= 3) ++legible;
                        if (c.green() > c.red() + 30 && c.green() > c.blue() + 30) ++greenish;
                    }
                }
                const int area = shot.width() * shot.height();
                // Something of the icon shows, and a fifth of the slot stands out by 3:1.
                return area > 0 && drawn * 4 >= area && legible * 5 >= area;
            });
            const int area = icon.frame.width() * icon.frame.height();
            EXPECT_TRUE(read) << "slot " << area << " px, drawn " << drawn << ", at 3:1 or more "
                              << legible << ", best " << best << ":1";
            std::printf("[tray contrast] %s: %d of %d drawn pixels (slot %d) at 3:1 or more, "
                        "best %.1f:1\n",
                        what.c_str(), legible, drawn, area, best);
            if (!tint.isEmpty()) {
                EXPECT_GE(greenish * 10, area) << "the notice icon stays green";
            }
            end();
        }
    }
}

// A tray that names its icons' colour (as panels that follow a theme do) gets the glyph in it.
TEST_F(TrayPanelProcess, TheGlyphTakesTheColourTheTrayNames) {
    const QColor told(0xFF, 0xC8, 0x00);
    auto tellColours = [&] {
        ASSERT_TRUE(waitForRealTime([&] { return setTrayColours(told); }))
            << "no tray manager to set the colours on";
    };
    programArguments = {QStringLiteral(MURVALE_TRAY_PICTURE), QString()};
    ASSERT_NO_FATAL_FAILURE(launch(QColor(0x1F, 0x1F, 0x1F), tellColours));
    const Window icon = trayIcon();
    ASSERT_FALSE(icon.id.isEmpty());
    int inTold = 0;
    EXPECT_TRUE(waitForRealTime(
        [&] {
            const QImage shot = windowShot(icon.id);
            inTold = 0;
            for (int y = 0; y < shot.height(); ++y) {
                for (int x = 0; x < shot.width(); ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    if (std::abs(c.red() - told.red()) + std::abs(c.green() - told.green()) +
                            std::abs(c.blue() - told.blue()) <
                        12)
                        ++inTold;
                }
            }
            return inTold * 10 >= shot.width() * shot.height();
        },
        60000))
        << inTold << " pixels in the tray's colour";
}

} // namespace
