/*
 * Steps a wall view with the rig's clock and checks its camera, its render state and the pixels of
 * its frames. A test fills a CoverFolder, builds the rig on that root, starts the animation and
 * lets time run. The wall is drawn in two ways, from a prepared bitmap and tile by tile while
 * there is none, and both must show the same pattern. The expected sizes come from five rows
 * filling the view's height, with tiles 8/7 as wide as they are high.
 */
#include "WallFixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// qRgb() has full alpha, so a transparent pixel does not count as black.
bool allBlack(const QImage& frame) {
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            if (frame.pixel(x, y) != qRgb(0, 0, 0)) return false;
        }
    }
    return true;
}

// Covers newest first: red, green, blue (index 0, 1, 2).
void addRgb(CoverFolder& folder) {
    folder.add(QStringLiteral("played/r-1.png"), QColor(220, 30, 30), 1, 64);
    folder.add(QStringLiteral("played/g-2.png"), QColor(30, 200, 30), 2, 64);
    folder.add(QStringLiteral("played/b-3.png"), QColor(30, 30, 220), 3, 64);
}

// The dominant colour of each visible tile's cover, row by row from the top (row 0).
QStringList tileColours(WallRig& rig, const QImage& frame, int columns) {
    QStringList rows;
    // Rows are numbered upwards, so going down the screen from row 0 means counting to -4, five
    // rows in all.
    for (qint64 row = 0; row >= -4; --row) {
        QString line;
        for (qint64 col = 0; col < columns; ++col) {
            const QPointF centre = coverCentre(rig.view(), col, row);
            // The letter comes from the pixel at the cover's centre, away from gaps and edges.
            line += QChar(dominant(pixelUp(frame, centre.x(), centre.y())));
        }
        rows << line;
    }
    return rows;
}

// A frame of the settled wall drawn tile by tile: restarted with its renders held back.
QImage settledTiles(WallRig& rig) {
    MurvaleWallView& view = rig.view();
    view.stopAnimation();
    // With the render queue held, no bitmap can be finished, so the wall has to go on drawing
    // tiles. It must be taken before startAnimation(), or a render could slip through.
    QueueBlocker blocker(view.renderQueue());
    rig.waitForRenders = false;
    view.startAnimation();
    // At most 60 steps of 1/30 s, so 2 s; an entrance that never settles fails the check below
    // instead of looping forever.
    for (int tick = 0; tick < 60 && !view.entranceSettled(); ++tick)
        rig.run(1.0 / 30);
    rig.run(0.2);
    EXPECT_TRUE(view.entranceSettled());
    // A null bitmap proves that the frame below comes from the tiles.
    EXPECT_TRUE(view.wallState().image.isNull());
    const QImage frame =
        rig.frame(QStringLiteral("%1-tiles")
                      .arg(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    view.stopAnimation(); // the held render then publishes nothing
    // Released only after the animation has stopped, and the rig waits for renders again only
    // after that. Pumping then lets the held work finish before the caller goes on.
    blocker.release();
    rig.waitForRenders = true;
    rig.pump();
    return frame;
}

} // namespace

TEST(Drawing, TheStartShowsBlackAndTheFirstStepMovesNothing) {
    CoverFolder folder;
    addRgb(folder);
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();
    view.startAnimation();
    rig.pump();
    EXPECT_EQ(rig.redraws, 1 + 3); // the start, and each decoded cover
    EXPECT_TRUE(allBlack(rig.frame(QStringLiteral("start"))));

    // The first step has no earlier time to measure from, so neither the camera nor the redraw
    // count may change.
    const int redraws = rig.redraws;
    rig.clock.advance(1.0 / 30);
    EXPECT_EQ(view.camX(), 0);
    EXPECT_EQ(rig.redraws, redraws);
}

TEST(Drawing, CoversComeInOneByOneThenTheWallPans) {
    CoverFolder folder;
    // Ages rise with i, so cover i has index i in the list. Hues go up to 39 x 9 = 351, within the
    // allowed 0 to 359.
    for (int i = 0; i < 40; ++i)
        folder.add(QStringLiteral("played/%1-%1.png").arg(i), QColor::fromHsv(i * 9, 200, 200), i);
    // 7 columns by 5 rows are visible: covers 0 to 34.
    WallRig rig(QSizeF(700, 500), folder.root());
    MurvaleWallView& view = rig.view();
    view.startAnimation();

    int appeared = 0;
    bool oneByOne = false;
    // 44 steps of 1/30 s are about 1.47 s, enough for an entrance of 0.6 + 0.4 = 1 s.
    for (int tick = 1; tick < 45; ++tick) {
        rig.run(1.0 / 30);
        if (view.entranceSettled()) break;
        EXPECT_EQ(view.camX(), 0) << "the camera waits for the entrance";
        // The first step only starts the clocks; the second (0.1 s on) speeds the frames up.
        if (tick >= 4) {
            EXPECT_DOUBLE_EQ(view.animationTimeInterval(), 1.0 / 30);
        }
        EXPECT_GE(view.appearedCount(), appeared);
        // A count between the last one and 35 shows that the covers did not all come in together.
        if (view.appearedCount() > appeared && view.appearedCount() < 35) oneByOne = true;
        appeared = view.appearedCount();
        if (tick == 10) rig.frame(QStringLiteral("entrance"));
    }
    EXPECT_TRUE(oneByOne);
    EXPECT_EQ(appeared, 35);
    EXPECT_TRUE(view.entranceSettled()); // the last delay is 0.6 s, each entrance 0.4 s
    rig.run(1);
    // Once settled, the view goes from 30 steps a second back to 10.
    EXPECT_DOUBLE_EQ(view.animationTimeInterval(), 0.1);
    EXPECT_GT(view.camX(), 0);
    EXPECT_FALSE(view.wallState().image.isNull());
    rig.frame(QStringLiteral("panning"));
}

TEST(Drawing, AStallMovesTheCameraByATenthOfASecondAtMost) {
    CoverFolder folder; // no covers: the entrance is settled at once
    WallRig rig(QSizeF(1920, 1080), folder.root());
    MurvaleWallView& view = rig.view();
    view.startAnimation();
    rig.clock.advance(0.1); // the first step, which only takes the time
    ASSERT_EQ(view.camX(), 0);
    // Five seconds pass before one step made by hand.
    rig.clock.jump(5);
    view.animateOneFrame();
    // A row is 1080 / 5 = 216 points, a tile 216 x 8/7 = 246.86 wide, and the camera covers a
    // fortieth of a tile each second. A tenth of a second is therefore a 400th of a tile, 0.617
    // points; uncapped, 5 s would give 30.86.
    EXPECT_NEAR(view.camX(), 216.0 * 8 / 7 / 400, 1e-9);
}

TEST(Drawing, A1080PointViewPansSixPointsASecondAndRedrawsEveryStep) {
    CoverFolder folder;
    addRgb(folder);
    WallRig rig(QSizeF(1920, 1080), folder.root());
    MurvaleWallView& view = rig.view();
    view.setWindow(true, 2);
    view.startAnimation();
    // Measuring starts once the bitmap is there, when the entrance no longer holds the camera
    // still.
    ASSERT_TRUE(rig.runUntilBitmap());

    const double tileW = 216.0 * 8 / 7;
    const double startX = view.camX();
    const int redraws = rig.redraws;
    rig.run(3);
    // Three seconds make 246.86 / 40 x 3 = 18.51 points, in 30 steps of 0.1 s.
    EXPECT_NEAR(view.camX() - startX, tileW / 40 * 3, 1e-6); // 6.17 points a second
    EXPECT_EQ(rig.redraws - redraws, 30);                    // 0.617 points per 0.1 s step

    const auto state = view.wallState();
    ASSERT_FALSE(state.image.isNull());
    // The number of columns in the bitmap is not fixed here, so it is worked out from the width at
    // 2 pixels a point and rounded; the next check then shows that the columns are whole.
    const int columns = int(std::round(state.image.width() / (2 * tileW)));
    EXPECT_NEAR(state.image.width() / (tileW * columns), 2.0, 0.01);
    // Five rows of 216 points at scale 2 are 2160 pixels.
    EXPECT_NEAR(state.image.height() / (216.0 * 5), 2.0, 0.01);
    EXPECT_EQ(state.image.format(), QImage::Format_RGB32);
}

TEST(Drawing, A2880PointViewRendersAt576PixelsPerTile) {
    CoverFolder folder;
    addRgb(folder);
    WallRig rig(QSizeF(5120, 2880), folder.root());
    MurvaleWallView& view = rig.view();
    // Rows are 2880 / 5 = 576 points high, so the fifth one down starts at -4 x 576 = -2304. The
    // view needs no running animation for a direct render.
    const auto result = view.renderWall(view.bounds(), 0, -2304, view.coverFiles(), 2);
    ASSERT_TRUE(result.has_value());
    const double tileW = 576.0 * 8 / 7;
    // A tile is 658.29 points wide but gets 576 pixels, so the bitmap has fewer pixels than points
    // although scale 2 was asked for.
    EXPECT_NEAR(result->img.width() / result->sizePts.width(), 576 / tileW, 0.001); // 0.875
    EXPECT_NEAR(result->img.height() / result->sizePts.height(), 576 / tileW, 0.001);
    EXPECT_EQ(result->originY, -2304);
    // The bitmap must reach at least 1.1 tiles, about 724 points, past the view, which leaves room
    // to pan.
    EXPECT_GE(result->sizePts.width(), 5120 + 1.1 * tileW);
}

TEST(Drawing, AViewTooLowForTilesIsBlackAndFallsBackAfterTwoFailedRenders) {
    CoverFolder folder;
    addRgb(folder);
    WallRig rig(QSizeF(400, 50), folder.root());
    MurvaleWallView& view = rig.view();
    view.startAnimation();
    // Rows would be only 50 / 5 = 10 points high. After 14 s no render has been counted as failed
    // yet; both failures fall within the 1.5 s that follow.
    rig.run(14);
    EXPECT_FALSE(view.entranceSettled()); // no tile can come in
    EXPECT_EQ(view.wallState().renderFailStreak, 0);
    EXPECT_TRUE(allBlack(rig.frame()));

    rig.run(1.5);
    const auto state = view.wallState();
    EXPECT_TRUE(state.useTilesFallback);
    EXPECT_EQ(state.renderFailStreak, 2);
    EXPECT_TRUE(allBlack(rig.frame(QStringLiteral("low-view"))));
}

TEST(Drawing, ThreeCoversRepeatDownEachColumnAndOnAcross) {
    CoverFolder folder;
    addRgb(folder);
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();
    view.startAnimation();
    ASSERT_TRUE(rig.runUntilBitmap());
    // Index (col x 5 - row) mod 3, rows from the top: r g b / b r g / g b r ...
    const QStringList expected = {"rbgrbg", "grbgrb", "bgrbgr", "rbgrbg", "grbgrb"};
    EXPECT_EQ(tileColours(rig, rig.frame(QStringLiteral("three-covers")), 6), expected);

    // The tiles drawn while no bitmap is there yet follow the same pattern.
    EXPECT_EQ(tileColours(rig, settledTiles(rig), 6), expected);
}

TEST(Drawing, ABadCoverGivesWayToTheNextAndTheOneAfter) {
    CoverFolder folder;
    folder.addBytes(QStringLiteral("played/x-1.jpg"), "junk", 1);
    folder.addBytes(QStringLiteral("played/y-2.jpg"), "junk", 2);
    folder.add(QStringLiteral("played/g-3.png"), QColor(30, 200, 30), 3, 64);
    folder.add(QStringLiteral("played/b-4.png"), QColor(30, 30, 220), 4, 64);
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();
    view.startAnimation();
    ASSERT_TRUE(rig.runUntilBitmap());
    // Indices 0 and 1 are bad: 0, 1 and 2 show green, 3 shows blue.
    const QStringList expected = {"gggb", "ggbg", "gbgg", "bggg", "gggb"};
    EXPECT_EQ(tileColours(rig, rig.frame(QStringLiteral("bad-covers")), 4), expected);
    EXPECT_EQ(tileColours(rig, settledTiles(rig), 4), expected);
}

TEST(Drawing, AResizeAsksForANewBitmap) {
    CoverFolder folder;
    addRgb(folder);
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();
    view.startAnimation();
    ASSERT_TRUE(rig.runUntilBitmap());
    ASSERT_EQ(view.wallState().renderedForSize, QSizeF(800, 500));

    view.setFrameSize(QSizeF(1000, 600));
    // Rows are now 600 / 5 = 120 points, and -4 x 120 = -480 keeps row 0 at the top; at 500 points
    // it was -400.
    EXPECT_DOUBLE_EQ(view.camY(), -480);
    // A single step must be enough to replace the bitmap, anchored to the new camera height.
    rig.run(0.1);
    const auto state = view.wallState();
    EXPECT_EQ(state.renderedForSize, QSizeF(1000, 600));
    EXPECT_EQ(state.anchorCamY, -480);
    rig.frame(QStringLiteral("resized"));
}

TEST(Drawing, WithoutCoversTheTwoLineTextIsCentred) {
    CoverFolder folder;
    WallRig rig(QSizeF(800, 500), folder.root());
    rig.view().startAnimation();
    const QImage frame = rig.frame(QStringLiteral("no-covers"));

    QRect box;
    int brightest = 0;
    QList<bool> inked(frame.height(), false);
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            const QRgb pixel = frame.pixel(x, y);
            // Black is the background, so any other pixel belongs to the text, its soft edges
            // included.
            if (pixel == qRgb(0, 0, 0)) continue;
            EXPECT_TRUE(qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel));
            brightest = std::max(brightest, qRed(pixel));
            // Uniting with the still null box gives the pixel's own rectangle, so no first case is
            // needed.
            box |= QRect(x, y, 1, 1);
            inked[y] = true;
        }
    }
    ASSERT_TRUE(box.isValid());
    EXPECT_NEAR(box.center().x(), 400, 3);
    EXPECT_NEAR(box.center().y(), 250, 6);
    // Full white would be 255, and 0.75 x 255 = 191.25.
    EXPECT_NEAR(brightest, 191, 4); // white 0.75
    EXPECT_GT(box.width(), 200);
    int bands = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        // A band starts at an inked row below a blank one. The test for the box's top comes first,
        // so row -1 is never read when the text touches the frame's edge.
        if (inked[y] && (y == box.top() || !inked[y - 1])) ++bands;
    }
    EXPECT_EQ(bands, 2);
}
