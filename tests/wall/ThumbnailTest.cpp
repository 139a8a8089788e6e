/*
 * Checks how cover files become thumbnails and spine colours, and how the view remembers, evicts
 * and refuses them. Some tests call thumbCG, which hands back the decoded image directly; others
 * go through the prefetch queue, whose results are looked at after rig.pump. Both paths share the
 * state that thumbState reports: the cached covers in order of use, the paths in flight and the
 * bad ones. A spine colour lives and dies with its cached thumbnail, so the tests decode a cover
 * before they ask for its colour.
 */
#include "WallFixture.h"

#include "wall/SpineColor.h"

#include <QImageWriter>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// A 24 x 24 grey cover with `count` pixels of `colour`.
QImage speckled(const QColor& colour, int count) {
    QImage image = solid(QColor(128, 128, 128), 24);
    for (int i = 0; i < count; ++i)
        image.setPixelColor(i % 24, i / 24, colour);
    return image;
}

// The tolerance is a little more than one 8-bit step (1/255 is about 0.0039), so rounding to bytes
// passes but a wrong clamp does not.
void expectRgb(const QColor& colour, double r, double g, double b) {
    EXPECT_NEAR(colour.redF(), r, 0.005);
    EXPECT_NEAR(colour.greenF(), g, 0.005);
    EXPECT_NEAR(colour.blueF(), b, 0.005);
    EXPECT_EQ(colour.alphaF(), 1.0f);
}

} // namespace

TEST(Thumbnails, SpineColourFollowsTheCoversStrongestHue) {
    const QColor grey = SpineColor::fallback();
    expectRgb(grey, 0.2, 0.2, 0.2);
    const QColor red204(204, 0, 0);
    const struct {
        const char* what;
        QImage cover;
        // For red 204 the channels are 0.8, 0 and 0, so L is 0.4 and S is 1. With S held to 0.85
        // the channels lie 0.4 * 0.85 = 0.34 either side of L, which gives 0.74 and 0.06.
        QColor expected;
    } cases[] = {
        {"all grey", solid(QColor(128, 128, 128), 24), grey},
        {"all black", solid(Qt::black, 24), grey},
        {"pure red is brighter than 0.985", solid(QColor(255, 0, 0), 24), grey},
        {"11 coloured pixels are under 2 %", speckled(red204, 11), grey},
        {"12 coloured pixels are enough", speckled(red204, 12), QColor::fromRgbF(0.74, 0.06, 0.06)},
        {"red 204: S 1 clamped to 0.85, L 0.4", solid(red204, 24),
         QColor::fromRgbF(0.74, 0.06, 0.06)},
    };
    CoverFolder folder;
    WallRig rig(QSizeF(800, 500), folder.root());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case matters, because a path seen before would be answered from the
        // cache with the previous cover's colour.
        const QString path = folder.addImage(QStringLiteral("cover%1.png").arg(n++), c.cover);
        // The decode has to come first: spineColor gives the fallback for a cover that is not
        // cached, and the grey cases would then pass for the wrong reason.
        ASSERT_FALSE(rig.view().thumbCG(path).isNull());
        expectRgb(rig.view().spineColor(path), c.expected.redF(), c.expected.greenF(),
                  c.expected.blueF());
    }
}

TEST(Thumbnails, SpineColourIsHeldToMidLightnessAndModerateSaturation) {
    const QColor covers[] = {
        QColor(230, 150, 150), // light: L would be 0.75
        QColor(60, 10, 10),    // dark: L would be 0.14
        QColor(60, 44, 44),    // greyish: S would be 0.15
        QColor(0, 200, 0),     // S would be 1
        QColor(40, 90, 200),   QColor(200, 180, 30),
    };
    CoverFolder folder;
    WallRig rig(QSizeF(800, 500), folder.root());
    for (const QColor& cover : covers) {
        SCOPED_TRACE(cover.name().toStdString());
        const QString path = folder.add(cover.name().mid(1) + QStringLiteral(".png"), cover);
        ASSERT_FALSE(rig.view().thumbCG(path).isNull());
        const QColor spine = rig.view().spineColor(path);
        // Lightness is held to 0.3 to 0.46 and saturation to 0.25 to 0.85, with a margin for 8-bit
        // rounding. The first cover has L = (230 + 150) / 510 = 0.745 and must come down, the
        // second has 70 / 510 = 0.137 and must go up.
        EXPECT_GE(spine.lightnessF(), 0.3 - 0.005);
        EXPECT_LE(spine.lightnessF(), 0.46 + 0.005);
        EXPECT_GE(spine.hslSaturationF(), 0.25 - 0.01);
        EXPECT_LE(spine.hslSaturationF(), 0.85 + 0.01);
        // Clamping may change lightness and saturation but has to leave the hue alone, or the
        // spine would no longer match its cover.
        EXPECT_NEAR(spine.hslHueF(), cover.hslHueF(), 0.02);
    }
}

TEST(Thumbnails, DecodesAtMost480PixelsTurnedAsTheFileSays) {
    CoverFolder folder;
    WallRig rig(QSizeF(800, 500), folder.root());

    QImage wide(1000, 600, QImage::Format_RGB32);
    wide.fill(Qt::blue);
    const QString large = folder.addBytes(QStringLiteral("large.jpg"), encoded(wide, "JPEG"));
    // The longer side is brought to 480, a factor of 0.48, and the shorter follows: 600 * 0.48 =
    // 288. The smaller images below keep their size, so nothing is enlarged.
    EXPECT_EQ(rig.view().thumbCG(large).size(), QSize(480, 288));

    // Left half red, right half blue, stored with an orientation that turns it a quarter.
    QImage halves(200, 100, QImage::Format_RGB32);
    halves.fill(Qt::blue);
    // The temporary painter ends with this statement, so the image is complete before the writer
    // reads it.
    QPainter(&halves).fillRect(0, 0, 100, 100, Qt::red);
    const QString turned = folder.root() + QStringLiteral("/turned.jpg");
    QImageWriter writer(turned, "jpeg");
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    ASSERT_TRUE(writer.write(halves));
    const QImage thumb = rig.view().thumbCG(turned);
    // A quarter turn clockwise swaps the sides and brings the stored left half to the top, hence
    // red above blue. The samples lie far from the seam, where JPEG blending cannot mix the
    // colours.
    ASSERT_EQ(thumb.size(), QSize(100, 200));
    EXPECT_EQ(dominant(thumb.pixelColor(50, 20)), 'r');
    EXPECT_EQ(dominant(thumb.pixelColor(50, 180)), 'b');

    // The content decides, not the name: a PNG saved as .jpg decodes.
    const QString png = folder.addImage(QStringLiteral("png.jpg"), solid(Qt::green, 40));
    EXPECT_EQ(rig.view().thumbCG(png).size(), QSize(40, 40));
}

TEST(Thumbnails, The289thCoverEvictsTheLeastRecentlyUsedWithItsSpine) {
    CoverFolder folder;
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();
    QStringList paths;
    for (int i = 0; i < 289; ++i)
        paths << folder.add(QStringLiteral("c%1.png").arg(i), QColor(204, 0, 0), 0, 4);

    for (int i = 0; i < 288; ++i)
        ASSERT_FALSE(view.thumbCG(paths[i]).isNull());
    EXPECT_EQ(view.thumbState().cached, 288);
    // The cache is full and paths[0] was the oldest entry. Using it again moves it to the recent
    // end and leaves paths[1] as the next to go.
    ASSERT_FALSE(view.thumbCG(paths[0]).isNull()); // just used: not the oldest any more
    // Reading a spine colour must not count as a use; otherwise paths[1] would become recent here
    // and paths[2] would be evicted instead.
    const QColor red = view.spineColor(paths[1]);
    EXPECT_NE(red, SpineColor::fallback());

    ASSERT_FALSE(view.thumbCG(paths[288]).isNull());
    const auto state = view.thumbState();
    EXPECT_EQ(state.cached, 288);
    EXPECT_FALSE(state.order.contains(paths[1]));
    EXPECT_TRUE(state.order.contains(paths[0]));
    EXPECT_EQ(state.order.last(), paths[288]);
    // The colour goes with the thumbnail, so the evicted path falls back to grey while paths[0]
    // keeps its red.
    EXPECT_EQ(view.spineColor(paths[1]), SpineColor::fallback());
    EXPECT_EQ(view.spineColor(paths[0]), red);
}

TEST(Thumbnails, AFileThatIsNoImageIsTriedOnce) {
    CoverFolder folder;
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();
    const QString path = folder.addBytes(QStringLiteral("played/a-b.jpg"), "not an image");
    EXPECT_TRUE(view.thumbCG(path).isNull());
    EXPECT_TRUE(view.thumbState().bad.contains(path));

    // Even once the file is fine, the view does not look at it again.
    folder.add(QStringLiteral("played/a-b.jpg"), Qt::red);
    EXPECT_TRUE(view.thumbCG(path).isNull());
    view.requestPrefetch(path);
    EXPECT_EQ(view.prefetchQueue().pending(), 0);
    EXPECT_TRUE(view.thumbState().inFlight.isEmpty());
    EXPECT_EQ(view.spineColor(path), SpineColor::fallback());
}

TEST(Thumbnails, ARequestMadeTwiceBeforeItRunsQueuesOneJob) {
    CoverFolder folder;
    const QString path = folder.add(QStringLiteral("played/a-b.png"), Qt::red);
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();
    {
        // The blocker must be gone before rig.pump, which waits for this queue to go idle. Its own
        // job is already running and so is not part of the pending count of 1.
        QueueBlocker blocker(view.prefetchQueue());
        view.startAnimation(); // asks for the one cover
        view.requestPrefetch(path);
        view.requestPrefetch(path);
        EXPECT_EQ(view.prefetchQueue().pending(), 1);
        EXPECT_TRUE(view.thumbState().inFlight.contains(path));
    }
    // Read after the start, so redraws requested by startAnimation are left out. The pump does not
    // move the clock, so no timer step can add to the count.
    const int before = rig.redraws;
    rig.pump();
    EXPECT_EQ(view.thumbState().cached, 1);
    EXPECT_TRUE(view.thumbState().inFlight.isEmpty());
    EXPECT_EQ(rig.redraws, before + 1); // the decoded cover asks for a frame
}

TEST(Thumbnails, AfterAStopQueuedDecodesDoNothing) {
    CoverFolder folder;
    const QString path = folder.add(QStringLiteral("played/a-b.png"), Qt::red);
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();
    {
        QueueBlocker blocker(view.prefetchQueue());
        view.startAnimation();
        EXPECT_EQ(view.prefetchQueue().pending(), 1);
        // The stop comes while the decode is still queued behind the blocker, so its later turn
        // must neither fill the cache nor ask for a frame.
        view.stopAnimation();
    }
    const int before = rig.redraws;
    rig.pump();
    const auto state = view.thumbState();
    EXPECT_EQ(state.cached, 0);
    EXPECT_TRUE(state.inFlight.isEmpty());
    EXPECT_EQ(rig.redraws, before);
}

TEST(Thumbnails, PrefetchDecodesVisibleCoversFirstEachInEntranceOrder) {
    // 800 x 500: rows of 100, tiles 114.3 wide; width 700 makes the walk 7 rows by 10 columns,
    // of which rows -4..0 and columns 0..6 are visible: cover indices 0..34.
    for (const int count : {12, 50}) {
        SCOPED_TRACE(count);
        CoverFolder folder;
        QStringList covers;
        // Ages rise with i, so newest first puts file i at index i. Sorting by name would put
        // 10-10 before 2-2 and fail the coverFiles check below.
        for (int i = 0; i < count; ++i)
            covers << folder.add(QStringLiteral("played/%1-%2.png").arg(i).arg(i), Qt::red, i, 4);
        WallRig rig(QSizeF(700, 500), folder.root());
        ASSERT_EQ(rig.view().coverFiles(), covers);
        rig.view().startAnimation();
        rig.pump();

        const QStringList order = rig.view().thumbState().order; // decoding order
        ASSERT_EQ(order.size(), count);
        EXPECT_EQ(QSet<QString>(order.begin(), order.end()).size(), count);
        // With 12 covers all are visible and there is one group; with 50 the first 35 requests are
        // the visible ones and the other 15 follow.
        const int visible = std::min(count, 35);
        for (int i = 0; i < count; ++i) {
            const int index = int(covers.indexOf(order[i]));
            EXPECT_EQ(index < 35, i < visible) << "request " << i << " is cover " << index;
            // Seeds rise within each group only. At i == visible the second group starts again
            // from its own lowest seed, so that pair is not compared.
            if (i > 0 && i != visible) {
                EXPECT_LE(MurvaleWallView::entranceSeed(order[i - 1]),
                          MurvaleWallView::entranceSeed(order[i]));
            }
        }
    }
}
