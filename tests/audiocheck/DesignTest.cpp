/*
 * Checks that design colours follow a view's appearance property and that WaveformView's bars have
 * the right size, timing and ink. The animation tests replace the real clock with VirtualClock and
 * move it by hand, so the phase can be compared exactly, and they uninstall it at the end so that
 * later tests do not run on it.
 */
#include "support/VirtualClock.h"
#include "ui/DesignColors.h"
#include "ui/WaveformView.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

QWidget* withAppearance(QWidget* view, const char* name) {
    view->setProperty("appearance", QString::fromLatin1(name));
    return view;
}

TEST(DesignColors, ResolveForTheViewsAppearanceAndDeepenOnHover) {
    QWidget light, dark, other;
    withAppearance(&light, "light");
    withAppearance(&dark, "dark");
    // An appearance that is neither light nor dark falls back to the light colours.
    withAppearance(&other, "highContrast");
    EXPECT_EQ(designInk333().resolvedFor(&light), QColor(0x33, 0x33, 0x33));
    EXPECT_EQ(designInk333().resolvedFor(&dark), QColor(0xE5, 0xE5, 0xE5));
    EXPECT_EQ(designInk333().resolvedFor(&other), QColor(0x33, 0x33, 0x33));
    EXPECT_EQ(designPaleAE().resolvedFor(&dark), QColor(0xAE, 0xAE, 0xB2));
    EXPECT_EQ(noticeGreen().resolvedFor(&dark), QColor(0x5F, 0xA8, 0x73));
    // 0.002 allows for 8-bit alpha: 0.07 * 255 = 17.85, and 18 / 255 = 0.0706.
    EXPECT_NEAR(hoverWash().resolvedFor(&light).alphaF(), 0.07, 0.002);
    EXPECT_EQ(hoverWash().resolvedFor(&dark).red(), 255);

    // A quarter of the way toward black in a light view, toward white in a dark one.
    const QColor lightHover = hoverDeepened(noticeBgGreen().resolvedFor(&light), &light);
    EXPECT_NEAR(lightHover.redF() * 255, 233 * 0.75, 0.6);
    EXPECT_NEAR(lightHover.greenF() * 255, 245 * 0.75, 0.6);
    EXPECT_NEAR(lightHover.blueF() * 255, 236 * 0.75, 0.6);
    const QColor darkHover = hoverDeepened(noticeBgGreen().resolvedFor(&dark), &dark);
    EXPECT_NEAR(darkHover.redF() * 255, 28 + (255 - 28) * 0.25, 0.6);
    EXPECT_NEAR(darkHover.greenF() * 255, 43 + (255 - 43) * 0.25, 0.6);
    EXPECT_NEAR(darkHover.blueF() * 255, 32 + (255 - 32) * 0.25, 0.6);
}

TEST(WaveformView, BarsStandAtTheirBaseHeightsAndMoveWithThePhase) {
    WaveformView view;
    // Bars are 1.4 wide at a pitch of 2.4, so the last one ends at 2.4 * 4 + 1.4 = 11, the width
    // used for drawing below.
    const double base[] = {5.04, 8.64, 12, 10.2, 6.6};
    for (int i = 0; i < 5; ++i) {
        const QRectF bar = view.barRect(i);
        EXPECT_NEAR(bar.height(), base[i], 1e-9) << i;
        EXPECT_NEAR(bar.x(), 2.4 * i, 1e-9);
        EXPECT_NEAR(bar.width(), 1.4, 1e-9);
        EXPECT_NEAR(bar.center().y(), 6, 1e-9);
    }
    auto clock = VirtualClock::install();
    view.setAnimating(true);
    // No clock step is needed: bar 0 drops from 5.04 to 3.402 as soon as animating is on.
    EXPECT_NEAR(view.barRect(0).height(), 3.402, 1e-9);
    view.setAnimating(false);
    VirtualClock::uninstall();
}

TEST(WaveformView, OneTimerWhileAnimatingAndThePhaseNeverResets) {
    auto clock = VirtualClock::install();
    {
        WaveformView view;
        view.setAnimating(true);
        view.setAnimating(true);
        // This advance adds 0.55 to the phase. The view has not been shown yet, so the animation
        // does not wait for show().
        clock->advance(0.09);
        EXPECT_NEAR(view.phase(), 0.55, 1e-9) << "a second timer would have ticked as well";
        view.setAnimating(false);
        clock->advance(0.5);
        EXPECT_NEAR(view.phase(), 0.55, 1e-9);
        view.setAnimating(true);
        clock->advance(0.09);
        EXPECT_NEAR(view.phase(), 1.1, 1e-9);

        // Leaving the screen stops it; coming back while animating resumes.
        view.show();
        view.hide();
        clock->advance(0.5);
        EXPECT_NEAR(view.phase(), 1.1, 1e-9);
        view.show();
        clock->advance(0.09);
        EXPECT_NEAR(view.phase(), 1.65, 1e-9);
        view.hide();
    }
    // The view's block has ended, so the view is destroyed before the clock is removed.
    clock->settle();
    VirtualClock::uninstall();
}

TEST(WaveformView, DrawsInTheDesignInkWhateverTheTint) {
    WaveformView view;
    withAppearance(&view, "dark");
    view.resize(11, 12);
    view.setTint(Qt::red);
    // Ten times the size, so the 1.4-point bars cover whole pixels.
    QImage image(110, 120, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.scale(10, 10);
        // DrawChildren without DrawWindowBackground leaves unpainted pixels transparent, which the
        // alpha check below needs.
        view.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    // Bar 2 starts at 2 * 24 = 48 pixels and is 14 wide, so 48 + 7 is its middle.
    const QColor middle = image.pixelColor(int(2 * 24 + 7), 60);
    EXPECT_EQ(middle.rgb(), QColor(0xE5, 0xE5, 0xE5).rgb());
    // Bar 0 is 5.04 high, centred: nothing at the top edge of the view.
    EXPECT_EQ(image.pixelColor(7, 5).alpha(), 0);
    EXPECT_EQ(image.pixelColor(7, 60).rgb(), QColor(0xE5, 0xE5, 0xE5).rgb());
}

} // namespace
