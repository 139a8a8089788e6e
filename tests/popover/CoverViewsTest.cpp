/*
 * Checks how the cover views draw and move, by rendering them into images and by counting paints
 * while a virtual clock is advanced. Angles follow from elapsed virtual time, so they can be
 * compared almost exactly. A bundle made from an empty directory has no pictures and forces the
 * fallback drawing, while the default bundle supplies them. The paint counts show that a turning
 * disc redraws only while it is visible, and that it shares one frame clock with the waveform. The
 * root view's fade and its reaction to an appearance change are checked at the end.
 */
#include "PopoverFixture.h"

#include "base/Dispatch.h"
#include "support/VirtualTimeTest.h"
#include "ui/DesignColors.h"
#include "ui/FrameClock.h"
#include "ui/WaveformView.h"

#include <QPainter>
#include <QWindow>

#include <QTemporaryDir>
#include <functional>

namespace {

// Starts from a transparent image and leaves the window background out of the render flags, so the
// alpha of a pixel comes from what the view and its children painted. One image pixel stands for
// one unit of the view, which lets the callers use layout coordinates directly.
QImage render(QWidget& view) {
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    view.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Whether the pixel is mostly the given colour.
bool near(const QColor& pixel, const QColor& wanted) {
    // Each channel may be off by up to 39, which allows for smoothing and blending: (220, 30, 30)
    // still counts as red. The alpha limit rejects a faint tint of the right hue, such as a shadow
    // or a soft edge.
    return std::abs(pixel.red() - wanted.red()) < 40 &&
           std::abs(pixel.green() - wanted.green()) < 40 &&
           std::abs(pixel.blue() - wanted.blue()) < 40 && pixel.alpha() > 200;
}

class CoverViewsTest : public VirtualTimeTest {
protected:
    // Stays empty. A Bundle on its path finds no pictures, so the views built with it draw their
    // fallbacks.
    QTemporaryDir empty;
};

TEST_F(CoverViewsTest, TheDiscTurnsTwelveSecondsAroundAndResumesWhereItStopped) {
    DiscCoverView disc;
    disc.setSpinning(false);
    // One turn in 12 seconds is 30 degrees a second, so 3 seconds give 90. Time spent stopped must
    // not count: the 7 seconds below leave the angle at 90, the next 3 bring it to 180, and 6 more
    // reach 360, which is reported as 0.
    clock->advance(5);
    EXPECT_FALSE(disc.spinInstalled()) << "turning off a new disc only records it";
    disc.setSpinning(true);
    EXPECT_DOUBLE_EQ(disc.angle(), 0);
    clock->advance(3);
    EXPECT_NEAR(disc.angle(), 90, 1e-6);
    disc.setSpinning(true);
    EXPECT_NEAR(disc.angle(), 90, 1e-6) << "a second start changes nothing";
    disc.setSpinning(false);
    clock->advance(7);
    EXPECT_NEAR(disc.angle(), 90, 1e-6);
    disc.setSpinning(true);
    clock->advance(3);
    EXPECT_NEAR(disc.angle(), 180, 1e-6);
    clock->advance(6);
    EXPECT_NEAR(disc.angle(), 0, 1e-6);
}

TEST_F(CoverViewsTest, RingAndSpindleTurnTogetherAboutTheDiscCentre) {
    // Without the disc picture there is nothing behind the cover but the soft shadow, so the
    // sampled pixels can be judged by the cover's two colours.
    DiscCoverView disc(nullptr, Bundle(empty.path()));
    disc.resize(84, 88);
    // A cover that is red on its left half and blue on its right.
    QImage cover(78, 78, QImage::Format_RGB32);
    cover.fill(Qt::blue);
    {
        QPainter painter(&cover);
        painter.fillRect(0, 0, 39, 78, Qt::red);
    }
    disc.setCover(cover);
    const QPointF centre = disc.ringCentre();
    // Half the width, and 47 above the bottom: 88 - 47 = 41.
    EXPECT_EQ(centre, QPointF(42, 41));
    // The cover is 78 across, so its rim is 39 from the centre. A sample 28 out lies on the ring,
    // one 10 out falls in the hole, and one 41 out is past the rim.
    QImage image = render(disc);
    EXPECT_TRUE(near(image.pixelColor(centre.x() - 28, centre.y()), Qt::red));
    EXPECT_TRUE(near(image.pixelColor(centre.x() + 28, centre.y()), Qt::blue));
    // Through the hole only the soft shadow shows.
    EXPECT_LT(image.pixelColor(centre.x() - 10, centre.y()).alphaF(), 0.25);
    EXPECT_FALSE(near(image.pixelColor(centre.x(), centre.y() - 41), Qt::red)) << "outside";

    // A quarter turn clockwise brings the left half to the top; half a turn swaps the sides.
    disc.setSpinning(true);
    // At 30 degrees a second, 3 seconds make the quarter turn, and the next 3 complete the half
    // turn.
    clock->advance(3);
    image = render(disc);
    EXPECT_TRUE(near(image.pixelColor(centre.x(), centre.y() - 28), Qt::red));
    EXPECT_TRUE(near(image.pixelColor(centre.x(), centre.y() + 28), Qt::blue));
    clock->advance(3);
    image = render(disc);
    EXPECT_TRUE(near(image.pixelColor(centre.x() - 28, centre.y()), Qt::blue));
    EXPECT_TRUE(near(image.pixelColor(centre.x() + 28, centre.y()), Qt::red));
    disc.setSpinning(false);
}

TEST_F(CoverViewsTest, ATallerDiscKeepsItsCentreOffTheBottomAndTheShadowAtTheTop) {
    DiscCoverView disc(nullptr, Bundle(empty.path()));
    EXPECT_FALSE(disc.hasBacking());
    disc.resize(84, 120);
    // The centre keeps its distance from the bottom, so it moves down as the view grows, while the
    // shadow frame stays 2 from the top. The two line up only at a height of 88, where the centre
    // of the frame is also (42, 41).
    EXPECT_EQ(disc.ringCentre(), QPointF(42, 120 - 47));
    EXPECT_EQ(disc.shadowFrame(), QRectF(3, 2, 78, 78));
    EXPECT_FALSE(disc.shadowVisible());
    disc.setCover(solidImage(Qt::red));
    EXPECT_TRUE(disc.shadowVisible());
    // Taking the cover away must also take the shadow away, or an empty disc would still cast one.
    disc.setCover(std::nullopt);
    EXPECT_FALSE(disc.shadowVisible());
    EXPECT_FALSE(disc.cover());

    // With the disc picture there is no fallback shadow at all.
    DiscCoverView pictured;
    EXPECT_TRUE(pictured.hasBacking());
    pictured.setCover(solidImage(Qt::red));
    EXPECT_FALSE(pictured.shadowVisible());
}

// Counts the paints a widget receives.
class PaintCounter : public QObject {
public:
    // Installing the filter on the widget shows this object each event before the widget handles
    // it.
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        // False passes the event on. Returning true would swallow the paint and change the very
        // drawing being counted.
        return false;
    }
};

TEST_F(CoverViewsTest, TheDiscRepaintsOnlyWhileItTurnsOnScreen) {
    QWidget window;
    window.resize(120, 120);
    auto* disc = new DiscCoverView(&window);
    disc->setCover(solidImage(Qt::red, 1000));
    window.show();
    clock->settle();
    // A window that is not exposed gets no paints, so the zero expected first would prove nothing.
    // Stop here rather than go on with meaningless counts.
    ASSERT_TRUE(window.windowHandle()->isExposed());
    PaintCounter counter(disc);
    // Paints in a second of virtual time, the view's redraw state at its end.
    auto paintsInASecond = [&] {
        // Resets the count first, so each call measures its own second and not the frames before
        // it.
        counter.paints = 0;
        clock->advance(1);
        return counter.paints;
    };

    EXPECT_EQ(paintsInASecond(), 0) << "a disc that never turned is drawn once";
    disc->setSpinning(true);
    const int turning = paintsInASecond();
    EXPECT_TRUE(disc->redrawing());
    EXPECT_GE(turning, 10) << "smooth enough for a slow turn";
    // At 30 degrees a second, 10 to 15 frames mean steps of 2 to 3 degrees.
    EXPECT_LE(turning, 15) << "no more frames than the slow turn needs";
    // The same cover passed on again by a state change costs nothing extra.
    disc->setCover(disc->cover());
    EXPECT_LE(paintsInASecond(), turning);

    struct Case {
        const char* what;
        std::function<void()> stop, resume;
    };
    // Pausing changes the spin flag. The other three leave it on and only take the disc off the
    // screen, so resuming must start the redraws again without another setSpinning call.
    const Case cases[] = {
        {"paused", [&] { disc->setSpinning(false); }, [&] { disc->setSpinning(true); }},
        {"hidden", [&] { disc->hide(); }, [&] { disc->show(); }},
        {"popover closed", [&] { window.hide(); }, [&] { window.show(); }},
        {"minimised", [&] { window.setWindowState(Qt::WindowMinimized); },
         [&] { window.setWindowState(Qt::WindowNoState); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.stop();
        clock->settle();
        EXPECT_FALSE(disc->redrawing());
        // The second after the stop is measured but not judged, since stopping or hiding may
        // itself cause a last paint. The second that follows must be still.
        paintsInASecond();
        EXPECT_EQ(paintsInASecond(), 0);
        c.resume();
        clock->settle();
        EXPECT_TRUE(disc->redrawing());
        EXPECT_GE(paintsInASecond(), 10);
    }
    // Each frame redraws the disc's square, not the whole view.
    EXPECT_EQ(disc->turningBounds(), QRect(2, 1, 80, 80));
}

// Counts the repaint passes of a window.
class PassCounter : public QObject {
public:
    explicit PassCounter(QWidget* window) { window->installEventFilter(this); }
    int passes = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Qt sends a window this event to flush its pending repaints, so one event stands for one
        // pass however many child widgets are painted in it.
        if (event->type() == QEvent::UpdateRequest) ++passes;
        return false;
    }
};

TEST_F(CoverViewsTest, TheDiscAndTheWaveformMoveOnOneBeatInOneRepaint) {
    QWidget window;
    window.resize(200, 120);
    auto* disc = new DiscCoverView(&window);
    auto* wave = new WaveformView(&window);
    wave->setGeometry(120, 0, 11, 12);
    disc->setCover(solidImage(Qt::red));
    window.show();
    clock->settle();
    disc->setSpinning(true);
    wave->setAnimating(true);
    // Lets both views join the clock and settle into a common rhythm before the counters and the
    // starting phase are taken.
    clock->advance(1);
    EXPECT_EQ(FrameClock::shared().subscribers(), 2);

    PaintCounter discPaints(disc), wavePaints(wave);
    PassCounter passes(&window);
    const double phase = wave->phase();
    clock->advance(3);
    EXPECT_GE(discPaints.paints, 30) << "the disc keeps its pace";
    // The phase moves 0.55 a beat, so 33 beats in 3 seconds, or 11 a second, add 18.15. The
    // tolerance is just over one step and accepts 32 to 34 beats, depending on where the interval
    // begins.
    EXPECT_NEAR(wave->phase() - phase, 0.55 * 33, 0.55 * 1.01) << "the bars keep theirs";
    // Equal counts mean that both views were painted on the same beats. With separate timers these
    // would drift apart.
    EXPECT_EQ(discPaints.paints, wavePaints.paints);
    // Apart, the two would take some 23 passes a second.
    EXPECT_LE(passes.passes, discPaints.paints + 1) << "one repaint pass per beat";

    // Nothing moving, nothing ticks.
    disc->setSpinning(false);
    wave->setAnimating(false);
    // With its last moving view stopped, the clock must stop as well, or an idle popover would
    // keep waking the program.
    EXPECT_FALSE(FrameClock::shared().ticking());
    clock->advance(0.2); // the frames that show them stopped
    passes.passes = 0;
    clock->advance(1);
    EXPECT_EQ(passes.passes, 0);
}

TEST_F(CoverViewsTest, TheCaseBlendsItsSpineInHardLightAndFallsBackToAPaleCase) {
    CaseCoverView pictured;
    CaseCoverView bare(nullptr, Bundle(empty.path()));
    EXPECT_TRUE(pictured.hasBacking());
    EXPECT_FALSE(bare.hasBacking());
    // The blending and the geometry must hold with and without the picture, so both cases run
    // through the same checks.
    for (CaseCoverView* view : {&pictured, &bare}) {
        view->setProperty("appearance", QStringLiteral("dark"));
        view->resize(100, 88);
        EXPECT_FALSE(view->spineColor().isValid()) << "no colour until one is given";
        // Giving no colour is not the same as never calling the setter: it selects the default ink
        // for the current appearance, which is why the appearance is set to dark beforehand.
        view->setSpineColor(std::nullopt);
        EXPECT_EQ(view->spineColor(), designInk333().dark);
        view->setCoverImage(solidImage(Qt::green));
        const QImage plain = render(*view);
        view->setSpineColor(QColor(Qt::red));
        const QImage red = render(*view);
        // The cover frame begins at x 12, so x 4 is on the spine. The point (54, 44) used below is
        // the middle of the frame: 12 + 42 and 2 + 42.
        const QPoint spine(4, 44);
        // Hard light of pure red leaves the green and blue of the case picture dark.
        EXPECT_GT(red.pixelColor(spine).red(), red.pixelColor(spine).green() + 40);
        EXPECT_NE(plain.pixelColor(spine), red.pixelColor(spine));
        EXPECT_TRUE(near(red.pixelColor(54, 44), Qt::green)) << "the cover";
        EXPECT_EQ(CaseCoverView::coverFrame(), QRectF(12, 2, 84, 84));
    }
    // Without its picture the case is a translucent light panel.
    const QImage image = render(bare);
    // The cover ends at x 96 and the view at 100, so x 98 shows the bare panel. pixelColor undoes
    // the premultiplication, so the red read here is the panel's own 0.93 and not 0.93 × 0.65.
    const QColor panel = image.pixelColor(98, 44);
    EXPECT_NEAR(panel.alphaF(), 0.65, 0.02);
    EXPECT_NEAR(panel.redF(), 0.93, 0.02);
}

TEST(PopoverRootView, FadesOverTheTopTwoHundredPointsAndIsSolidBelow) {
    PopoverRootView root;
    root.setProperty("appearance", QStringLiteral("light"));
    // One height is shorter than the fade and one is taller, since the ramp is squeezed into a
    // short view instead of being cut off.
    for (const int height : {150, 420}) {
        root.resize(340, height);
        const QImage image = render(root);
        const double solid = 0.7;
        // Opacity grows from 0 at the top to 0.7 at the end of the fade. At height 150 the ramp is
        // 150 long, so row 75 has 0.35 and the last row 0.7 × 149 / 150, about 0.695. At height
        // 420 it is 200 long, and row 201 is already solid.
        const int fade = std::min(height, 200);
        EXPECT_NEAR(image.pixelColor(10, height - 1).alphaF(),
                    height > 200 ? solid : solid * (height - 1) / fade, 0.02);
        EXPECT_NEAR(image.pixelColor(10, fade / 2).alphaF(), solid / 2, 0.03);
        EXPECT_LT(image.pixelColor(10, 0).alphaF(), 0.02);
        if (height > 200) {
            EXPECT_NEAR(image.pixelColor(10, 201).alphaF(), solid, 0.01);
        }
    }
}

TEST(PopoverRootView, AnAppearanceChangeRedrawsAndThenTellsTheOwner) {
    PopoverRootView root;
    int told = 0;
    root.onAppearanceChanged = [&told] { ++told; };
    // Setting a dynamic property makes Qt send the change event at once, so the callback has run
    // by the next line. The second property shows that other names are ignored.
    root.setProperty("appearance", QStringLiteral("dark"));
    EXPECT_EQ(told, 1);
    root.setProperty("unrelated", 1);
    EXPECT_EQ(told, 1);
}

} // namespace
