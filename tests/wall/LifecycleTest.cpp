/*
 * Drives the wall view through start, stop, resize and window changes, and checks what each leaves
 * behind in timers, redraw requests, camera, thumbnails and log lines. The tests of a running view
 * build a cover folder first and then a rig over its root, so the files exist before the view
 * looks for them. Time passes only when a test moves the rig's manual clock, which makes timer
 * firings countable. Window changes take two calls: setWindow sets the state, then
 * viewDidMoveToWindow tells the view.
 */
#include "WallFixture.h"

#include "wall/MurvaleWallPrincipal.h"
#include "wall/MurvaleWallViewController.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

TEST(Lifecycle, EntranceSeedIsFnv1aOfThePath) {
    // The 64-bit FNV-1a hash of these three bytes is 0xe71fa2190541574b, which leaves 3931 when
    // divided by 10000. Hashing UTF-16 units or using 32 bits would give another seed.
    EXPECT_DOUBLE_EQ(MurvaleWallView::entranceSeed(QStringLiteral("abc")), 0.3931);
    EXPECT_NEAR(MurvaleWallView::entranceSeed(QStringLiteral("abc")) * 0.6, 0.23586, 1e-12);
    // With no bytes to mix in, the hash stays at the 64-bit FNV offset basis 14695981039346656037,
    // whose last four digits appear here.
    EXPECT_DOUBLE_EQ(MurvaleWallView::entranceSeed(QString()), 0.6037);
    EXPECT_NEAR(MurvaleWallView::entranceSeed(QString()) * 0.6, 0.36222, 1e-12);
}

TEST(Lifecycle, PrincipalAndControllerAnnounceThemselves) {
    QStringList log;
    WallViewEnvironment environment;
    // The sink holds a reference to the local list, so log is declared before the principal and
    // the controller and outlives both.
    environment.log = [&log](const QString& line) { log << line; };
    environment.coverRoots = QStringList{};
    MurvaleWallPrincipal principal(environment.log);
    MurvaleWallViewController controller(environment);
    EXPECT_EQ(controller.saverView(), nullptr);
    MurvaleWallView& view = controller.loadView();
    EXPECT_EQ(controller.saverView(), &view);
    EXPECT_EQ(view.bounds(), QRectF());
    EXPECT_FALSE(view.hasConfigureSheet());
    EXPECT_EQ(view.animationTimeInterval(), 0.1);
    // Comparing the whole list also fixes the order of the lines and rules out extra ones.
    EXPECT_EQ(log,
              (QStringList{
                  QStringLiteral("principal init pid=%1").arg(QCoreApplication::applicationPid()),
                  QStringLiteral("loaded from ") + QCoreApplication::applicationFilePath(),
                  QStringLiteral("VC loadView"),
                  QStringLiteral("loadCoverList found 0 covers in any candidate")}));
}

TEST(Lifecycle, CameraIsPlacedForEachNewHeight) {
    CoverFolder folder;
    WallRig rig(QSizeF(0, 0), folder.root());
    MurvaleWallView& view = rig.view();
    EXPECT_EQ(view.camY(), 0);
    view.startAnimation(); // still no height
    EXPECT_EQ(view.camY(), 0);

    const struct {
        QSizeF size;
        // A row is a fifth of the height and the camera sits four rows below zero: 500 gives -4 *
        // 100 = -400, 600 gives -4 * 120 = -480. The third step changes only the width, so the
        // camera stays.
        double camY;
    } steps[] = {{{800, 500}, -400}, {{800, 600}, -480}, {{1000, 600}, -480}, {{800, 500}, -400}};
    for (const auto& step : steps) {
        view.setFrameSize(step.size);
        EXPECT_DOUBLE_EQ(view.camY(), step.camY) << step.size.height();
    }
}

TEST(Lifecycle, ASecondStartKeepsOneTimerAndReplaysTheEntrance) {
    CoverFolder folder;
    folder.add(QStringLiteral("played/a-b.png"), Qt::red);
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();
    view.startAnimation();
    EXPECT_EQ(rig.clock.activeTimers(), 1);
    rig.run(2);
    ASSERT_GT(view.appearedCount(), 0);
    // Taken after two seconds of running, so the restart below gets a later stamp to compare with.
    const double firstStart = view.entranceStartStamp();

    view.startAnimation();
    EXPECT_EQ(rig.clock.activeTimers(), 1);
    EXPECT_EQ(view.appearedCount(), 0);
    EXPECT_GT(view.entranceStartStamp(), firstStart);
    EXPECT_FALSE(view.entranceSettled());
    EXPECT_EQ(rig.log.filter(QStringLiteral("startAnimation bounds={{0, 0}, {800, 500}} covers=1"))
                  .size(),
              2);
}

TEST(Lifecycle, LosingTheWindowTearsDownAndGettingItBackRestarts) {
    CoverFolder folder;
    // These bytes cannot be decoded, so this path ends up in the bad set while the other cover is
    // cached.
    const QString bad = folder.addBytes(QStringLiteral("played/a-b.jpg"), "junk", 1);
    folder.add(QStringLiteral("played/c-d.png"), Qt::red);
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();

    // A window alone does not start a view that never ran.
    view.viewDidMoveToWindow();
    EXPECT_FALSE(view.isRunning());
    EXPECT_EQ(rig.clock.activeTimers(), 0);

    view.startAnimation();
    rig.run(1);
    const double started = view.entranceStartStamp();
    // Put back while running: only the timer is made sure of.
    view.viewDidMoveToWindow();
    EXPECT_EQ(view.entranceStartStamp(), started);
    EXPECT_EQ(rig.clock.activeTimers(), 1);

    view.setWindow(false);
    view.viewDidMoveToWindow();
    EXPECT_FALSE(view.isRunning());
    EXPECT_FALSE(view.hasStarted());
    EXPECT_TRUE(view.didTeardown());
    EXPECT_EQ(rig.clock.activeTimers(), 0);
    auto state = view.thumbState();
    EXPECT_EQ(state.cached, 0);
    EXPECT_TRUE(state.bad.contains(bad)); // what failed stays failed
    // The camera position is the one thing compared for equality across the restart: the entrance
    // replays, but the pan goes on from where it was.
    const double camX = view.camX();

    rig.clock.advance(5);
    view.setWindow(true, 1);
    view.viewDidMoveToWindow();
    EXPECT_TRUE(view.isRunning());
    EXPECT_TRUE(view.hasStarted());
    EXPECT_EQ(rig.clock.activeTimers(), 1);
    EXPECT_GT(view.entranceStartStamp(), started);
    EXPECT_EQ(view.camX(), camX);
    rig.pump();
    EXPECT_EQ(view.thumbState().cached, 1); // decoded again
}

TEST(Lifecycle, AfterAStopNothingIsLeftToRun) {
    CoverFolder folder;
    for (int i = 0; i < 6; ++i)
        folder.add(QStringLiteral("played/%1-%1.png").arg(i), QColor(40 * i, 0, 200), i);
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();
    view.startAnimation();
    ASSERT_TRUE(rig.runUntilBitmap());
    view.stopAnimation();
    // Jobs already under way may still post results, so they are drained before the redraw count
    // is taken; only later requests would fail the test.
    rig.pump();
    const int redraws = rig.redraws;
    EXPECT_EQ(rig.clock.activeTimers(), 0);
    rig.run(3);
    EXPECT_EQ(rig.redraws, redraws);
    EXPECT_EQ(view.prefetchQueue().pending(), 0);
    EXPECT_EQ(view.renderQueue().pending(), 0);
    EXPECT_TRUE(view.wallState().image.isNull());
    // The frame starts out magenta, so black here shows that a stopped view still paints its
    // background.
    EXPECT_EQ(rig.frame(QStringLiteral("stopped")).pixel(400, 250), qRgb(0, 0, 0));
}

TEST(Lifecycle, TheDriveTimerWakesOnlyWhenAStepIsDue) {
    CoverFolder folder;
    folder.add(QStringLiteral("played/a-b.png"), Qt::red);
    folder.add(QStringLiteral("played/c-d.png"), Qt::green);
    WallRig rig(QSizeF(800, 500), folder.root());
    MurvaleWallView& view = rig.view();
    view.startAnimation();
    // Firings are counted from after the start, and half a second at 30 a second makes 15, with
    // one either way for where the window falls.
    long before = rig.clock.firings();
    rig.run(0.5);
    EXPECT_FALSE(view.entranceSettled());
    EXPECT_NEAR(rig.clock.firings() - before, 15, 1) << "30 frames a second while covers enter";

    ASSERT_TRUE(rig.runUntilBitmap());
    rig.run(0.5); // the period follows the settled interval after the step that changed it
    // At a height of 500 a row is 100 points and a tile 8/7 as wide, about 114.3. A fortieth of
    // that per second is 2.86 points, so three seconds pan about 8.57.
    const double tileW = 100.0 * 8 / 7;
    const double startX = view.camX();
    const int redraws = rig.redraws;
    before = rig.clock.firings();
    rig.run(3);
    EXPECT_NEAR(rig.clock.firings() - before, 30, 1) << "a settled wall wakes 10 times a second";
    EXPECT_NEAR(view.camX() - startX, tileW / 40 * 3, 0.05) << "and pans as fast as before";
    // 0.286 points per step: every second step moves it half a point.
    EXPECT_NEAR(rig.redraws - redraws, 15, 1);
    EXPECT_EQ(rig.clock.activeTimers(), 1);
}
