/*
 * Drives the app delegate through fake shell, monitor, notices and popover, and checks what the
 * status item and its popover then show. Track, rate, notice and appearance changes go in through
 * the fakes, and the results are read from the button's title and image, the popover's size and
 * the call log. Fakes that shape the icon at start, such as the picture bundle and the symbols,
 * have to be set before launchAgain(). Delayed effects need the fake clock: 3 s for a vanish or a
 * pause, half a second for an appearance change.
 */
#include "AppFixture.h"

#include "app/StatusItem.h"
#include "cloud/NoticeWire.h"
#include "core/AppSettings.h"
#include "core/Log.h"

#include <QTemporaryDir>
#include <QVBoxLayout>

namespace {

class WindowTest : public AppTest {
protected:
    StatusItem::Button& button() { return *delegate->view().statusItem->button(); }

    // The colour the icon shows where its shape is opaque.
    QColor iconColour() {
        // Takes the first pixel with alpha 255, since a partly covered edge pixel need not carry
        // the exact tint. Without one, the invalid colour returned equals none of the expected
        // greens.
        const QImage image = button().image;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() == 255) return image.pixelColor(x, y);
        return QColor();
    }

    // A popover content that asks for `height` points.
    void contentOf(int height) {
        // A widget keeps its first layout and refuses a second, so the old one is deleted before
        // the new one is built; deleting null is harmless. With zero margins the content asks for
        // exactly `height`.
        QWidget* view = fakes->popover->view();
        delete view->layout();
        auto* layout = new QVBoxLayout(view);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addSpacing(height);
    }

    static Notice notice() { return Notice{QStringLiteral("新版本"), QString(), 0}; }
};

TEST_F(WindowTest, TheTitleIsTheRateWhileATrackIsOnDisplay) {
    launchAgain();
    // The latched case still has a current track, but the pause recommendation has taken over the
    // display, so its rate is not shown. A rate of 0 gives an empty title, and a whole number of
    // kHz has no decimals.
    const struct {
        const char* name;
        bool track;
        bool latched;
        double rate;
        const char* title;
    } cases[] = {
        {"44.1 kHz", true, false, 44100, " 44.1"}, {"96 kHz", true, false, 96000, " 96"},
        {"no rate", true, false, 0, ""},           {"latched", true, true, 44100, ""},
        {"no track", false, false, 44100, ""},
    };
    for (const auto& c : cases) {
        // Each case starts by removing the previous one's track, so neither a playing track nor a
        // pause latch carries over.
        fakes->deviceAudio.rate = c.rate;
        // A playing track goes after its grace period; a paused one latches after 3 s.
        fakes->monitor->onTrack(std::nullopt);
        clock->advance(3.0);
        if (c.track) {
            fakes->monitor->onTrack(track(QStringLiteral("T"), !c.latched));
            if (c.latched) clock->advance(3.1);
        }
        ASSERT_EQ(session().currentTrack().has_value(), c.track) << c.name;
        ASSERT_EQ(session().showingPauseRecommend(), c.latched) << c.name;
        delegate->updateStatusItem();
        EXPECT_EQ(button().title, QString::fromLatin1(c.title)) << c.name;
    }
}

TEST_F(WindowTest, TheIconTurnsGreenForANoticeOnlyWithoutATrackOnDisplay) {
    launchAgain();
    ASSERT_TRUE(delegate->view().mintTemplateImage);
    EXPECT_TRUE(button().imageIsTemplate);
    EXPECT_EQ(button().image.deviceIndependentSize().height(), 18);

    // The notice is stored before onChanged() runs, so the delegate finds it when it redraws the
    // icon.
    fakes->notices.notice = notice();
    fakes->notices.onChanged();
    EXPECT_FALSE(button().imageIsTemplate);
    EXPECT_EQ(iconColour(), QColor(78, 138, 80));

    fakes->shell.dark = true;
    delegate->appearanceDidChange();
    EXPECT_EQ(iconColour(), QColor(88, 166, 108));
    // The cache key changes when an image is rebuilt or its pixels are altered, so an equal key
    // proves that the refresh kept the same picture.
    const qint64 night = button().image.cacheKey();
    delegate->refreshStatusIcon();
    EXPECT_EQ(button().image.cacheKey(), night) << "built once, set once";

    // A track on display brings the template back; the latch makes it green again.
    fakes->monitor->onTrack(track(QStringLiteral("One")));
    EXPECT_TRUE(button().imageIsTemplate);
    fakes->monitor->onTrack(track(QStringLiteral("One"), false));
    clock->advance(3.1);
    ASSERT_TRUE(session().showingPauseRecommend());
    delegate->refreshStatusIcon();
    EXPECT_FALSE(button().imageIsTemplate);
}

TEST_F(WindowTest, WithoutThePanelIconTheDesktopSymbolShowsAndNothingTurnsGreen) {
    // An empty directory makes the picture lookup fail. The notice is already pending at launch,
    // so a green icon would be wanted here if one could be made.
    QTemporaryDir empty;
    fakes->shell.pictures = Bundle(empty.path());
    fakes->shell.symbols.insert(QStringLiteral("opticaldisc"),
                                QImage(16, 16, QImage::Format_ARGB32));
    fakes->notices.notice = notice();
    // Recording starts before the launch, because the line about the missing picture is logged
    // during it.
    log().recordSystemLog();
    launchAgain();
    Log::flush();
    EXPECT_EQ(log().count(QStringLiteral(
                  "log: [图标] menubar_mint.png 缺失，退回系统符号；通知变绿不可用")),
              1);
    EXPECT_EQ(button().image.size(), QSize(16, 16));
    EXPECT_FALSE(delegate->view().mintTemplateImage);
    EXPECT_FALSE(delegate->view().mintGreenDayImage);
}

TEST_F(WindowTest, WithoutIconAndSymbolTheButtonStaysBareAndNothingIsLogged) {
    QTemporaryDir empty;
    fakes->shell.pictures = Bundle(empty.path());
    log().recordSystemLog();
    launchAgain();
    Log::flush();
    EXPECT_TRUE(button().image.isNull());
    EXPECT_TRUE(log().calls(QStringLiteral("log: [图标]")).isEmpty());
}

// The cap is the room less 8, but at least 240: 500 gives 492, while 200 gives 192 and is raised.
// A room of 90 is too small to be believed, so the screen's height less 40 counts: 900 gives 860,
// and 250 gives 210, raised to 240. Without any screen the cap is 680.
TEST_F(WindowTest, TheCapIsTheRoomBelowTheItemOrTheScreenLessForty) {
    launchAgain();
    const QRect screen(0, 0, 1440, 900);
    const struct {
        const char* name;
        QList<QRect> screens;
        int room;
        double cap;
    } cases[] = {
        {"room 500", {screen}, 500, 492},
        {"room 200", {screen}, 200, 240},
        {"room 90", {screen}, 90, 860},
        {"room 90, small screen", {QRect(0, 0, 800, 250)}, 90, 240},
        {"no screen", {}, 500, 680},
    };
    for (const auto& c : cases) {
        fakes->shell.screens = c.screens;
        // QRect::bottom() is the last row inside, hence the + 1. For a room of 500 on the 900 high
        // screen the frame starts at 376 and ends at 400, which leaves 500 below it.
        const int bottom = c.screens.isEmpty() ? 600 : c.screens.first().bottom() + 1;
        // The item's lower edge `room` above the bottom of the usable area.
        button().screenFrame = QRect(1200, bottom - c.room - 24, 24, 24);
        EXPECT_EQ(delegate->popoverHeightCap(), c.cap) << c.name;
    }
    // No place for the item at all: the main screen decides.
    fakes->shell.screens = {screen};
    button().screenFrame = QRect();
    EXPECT_EQ(delegate->popoverHeightCap(), 860);
}

// The width stays 340 while the height follows the content: 120 is raised to the floor of 160, 400
// is taken as it is, and 2000 is cut to popoverHeightCap().
TEST_F(WindowTest, ThePopoverFitsItsContentAboveTheFloorAndUnderTheCap) {
    launchAgain();
    contentOf(120);
    delegate->togglePopover();
    EXPECT_EQ(delegate->view().popover.contentSize(), QSizeF(340, 160));
    contentOf(400);
    delegate->resizePopover();
    EXPECT_EQ(delegate->view().popover.contentSize(), QSizeF(340, 400));
    contentOf(2000);
    delegate->resizePopover();
    EXPECT_EQ(delegate->view().popover.contentSize().height(), delegate->popoverHeightCap());
    // The off view may be as low as 56.
    delegate->view().popover.performClose();
    AppSettings().setRecommendEnabled(false);
    contentOf(30);
    delegate->togglePopover();
    EXPECT_EQ(delegate->view().popover.contentSize(), QSizeF(340, 56));

    // Under a point of difference changes nothing; from any thread the work hops over.
    delegate->view().popover.setContentSize(QSizeF(340, 56.5));
    delegate->resizePopover();
    EXPECT_EQ(delegate->view().popover.contentSize(), QSizeF(340, 56.5));
    // The thread has ended before the content changes, and settle() then runs the work it handed
    // over. The result of 300 shows that the content is measured when that work runs, not when
    // resizePopover() was called.
    std::thread([d = delegate] { d->resizePopover(); }).join();
    contentOf(300);
    clock->settle();
    EXPECT_EQ(delegate->view().popover.contentSize(), QSizeF(340, 300));
}

TEST_F(WindowTest, PressesElsewhereCloseThePopoverAndThePressOnTheItemTogglesOnce) {
    launchAgain();
    button().screenFrame = QRect(1200, 0, 24, 24);
    delegate->togglePopover();
    ASSERT_TRUE(delegate->view().popover.isShown());
    const QRect window = delegate->view().popover.windowFrame();
    ASSERT_FALSE(window.isEmpty());

    // A press inside the popover's own window must leave it open.
    delegate->closePopoverIfClickedOutside(window.center());
    EXPECT_TRUE(delegate->view().popover.isShown());
    log().clear();
    // The pointer is held by the popover: the press on the item reaches it, not the item.
    delegate->view().popover.outsidePress(QPoint(1210, 10));
    EXPECT_FALSE(delegate->view().popover.isShown());
    EXPECT_EQ(log().count(QStringLiteral("PopoverViewController.clearHoverStates")), 1);

    delegate->togglePopover();
    delegate->view().popover.outsidePress(QPoint(300, 500));
    EXPECT_FALSE(delegate->view().popover.isShown());
    EXPECT_FALSE(delegate->view().popover.onOutsidePress) << "the monitors go with the popover";
    EXPECT_FALSE(delegate->view().pressWatcherInstalled);
}

TEST_F(WindowTest, AppearanceTriggersSettleOnceHalfASecondAfterTheLast) {
    launchAgain();
    delegate->togglePopover();
    log().clear();
    log().recordSystemLog();
    fakes->shell.dark = true;
    fakes->shell.appearanceObservers.first()();
    clock->settle();
    // Each trigger applies at once, which makes two. The second comes 0.3 s after the first, so
    // after 0.45 s more a timer left from the first would already have fired at 0.5. The settling
    // apply comes only when 0.55 s have passed since the last trigger, and just once.
    clock->advance(0.3);
    fakes->shell.themeObservers.first()();
    EXPECT_EQ(log().count(QStringLiteral("PopoverViewController.apply")), 2);
    clock->advance(0.45);
    EXPECT_EQ(log().count(QStringLiteral("PopoverViewController.apply")), 2);
    clock->advance(0.1);
    EXPECT_EQ(log().count(QStringLiteral("PopoverViewController.apply")), 3);
    clock->advance(2);
    EXPECT_EQ(log().count(QStringLiteral("PopoverViewController.apply")), 3);
    Log::flush();
    // Three applies, yet two lines: the switch is not logged for every apply.
    EXPECT_EQ(log().count(QStringLiteral("log: 外观切换：已切到夜间，浮层开着·已重拼")), 2);
}

} // namespace
