#include "WallFixture.h"

#include "wall/WallWindow.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

namespace {

QImage shownIn(WallWindow& window) {
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(
        QImage::Format_RGB32);
}

} // namespace

// A frame of the panning wall moves the pixels the window shows and paints only the strip that
// comes into view, and what the window then shows is what a whole repaint would show, across a
// new wall bitmap too.
TEST(Window, APanMovesTheShownPixelsAndPaintsOnlyWhatComesIntoView) {
    CoverFolder folder;
    for (int i = 0; i < 6; ++i) {
        folder.add(QStringLiteral("played/%1-%1.png").arg(i), QColor::fromHsv(i * 60, 200, 220),
                   i, 64);
    }
    WallRig rig(QSizeF(480, 300), folder.root());
    MurvaleWallView& view = rig.view();
    WallWindow window(view);
    window.resize(480, 300);
    window.show();
    const QDeadlineTimer deadline(30000);
    while (!window.isExposed() && !deadline.hasExpired()) QCoreApplication::processEvents();
    ASSERT_TRUE(window.isExposed());
    ASSERT_TRUE(view.isRunning());

    for (int tick = 0; tick < 16 * 30; ++tick) {
        rig.clock.advance(1.0 / 30.0);
        rig.pump();
        if (view.entranceSettled() && !view.wallState().image.isNull()) break;
    }
    ASSERT_TRUE(view.bitmapPlacement(1).has_value());
    window.renderNow(true);
    const QRegion whole(0, 0, 480, 300);
    EXPECT_EQ(window.lastPainted(), whole);

    // 45 s at 1.7 points a second: about 77 pixels, and a new bitmap after one tile width.
    int strips = 0, repaints = 0;
    const qint64 firstBitmap = view.wallState().image.cacheKey();
    for (int step = 0; step < 450; ++step) {
        rig.clock.advance(0.1);
        rig.pump();
        window.renderNow();
        const QRegion painted = window.lastPainted();
        if (painted.isEmpty()) continue;
        if (painted == whole) {
            ++repaints;
        } else {
            ++strips;
            EXPECT_LE(painted.boundingRect().width(), 2) << "step " << step;
            EXPECT_EQ(painted.boundingRect().right(), 479) << "step " << step;
        }
        ASSERT_EQ(shownIn(window), rig.frame().convertToFormat(QImage::Format_RGB32))
            << "step " << step;
    }
    EXPECT_NE(view.wallState().image.cacheKey(), firstBitmap);
    EXPECT_GE(strips, 60);
    EXPECT_GE(repaints, 1); // the new bitmap
    EXPECT_LE(repaints, 3);
}
