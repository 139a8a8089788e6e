/*
 * Checks the popover's geometry, its labels and icons, its placeholder cover and its hover
 * effects. The geometry cases apply a state and then call layOut, because sizes mean nothing until
 * the layout has run for that state. The hover cases send enter and leave events and compare two
 * effects: the colour of the hovered view or of an underlay behind it, and the number of cursors
 * on the application's override stack. That stack is shared, so each pushed hand must be popped
 * exactly once. Cases that leave a wait cursor beneath it would notice a pop too many.
 */
#include "PopoverFixture.h"

#include "popover/HoverHelper.h"
#include "popover/PassthroughView.h"
#include "popover/SystemColors.h"
#include "ui/DesignColors.h"

#include <QEnterEvent>
#include <QTemporaryDir>

namespace {

// Delivered straight to the widget before returning, so the hover effect is in place on the next
// line and the real pointer plays no part.
void enter(QWidget* view) {
    QEnterEvent event(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(view, &event);
}

void leave(QWidget* view) {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(view, &event);
}

// The underlay is a sibling of the button, not its child, so it is looked up among the parent's
// children. The first one found is returned: if two buttons of a row have been hovered, it may
// belong to the other. A button without a parent gives null.
PassthroughView* underlayOf(QWidget* button) {
    if (!button->parentWidget()) return nullptr;
    for (QObject* child : button->parentWidget()->children()) {
        if (auto* view = dynamic_cast<PassthroughView*>(child)) return view;
    }
    return nullptr;
}

TEST_F(PopoverTest, RowsSitInsideTwentyPointInsetsThreeHundredWide) {
    controller->apply(trackState());
    layOut();
    QWidget* root = controller->view();
    // 20 + 300 + 20. Down the column, the 17 high status row starts at 20, the head at 20 + 17 +
    // 16 = 53 and the introduction at 53 + 88 + 16 = 157.
    EXPECT_EQ(root->width(), 340);
    // The label sits in an inner container, so the row is two parents up.
    const QRect status = controller->statusLabel->parentWidget()->parentWidget()->geometry();
    EXPECT_EQ(status, QRect(20, 20, 300, 17));
    EXPECT_EQ(controller->headView->geometry(), QRect(20, 20 + 17 + 16, 300, 88));
    EXPECT_EQ(controller->introScroll->geometry().top(), 53 + 88 + 16);
    EXPECT_EQ(controller->introScroll->width(), 300);
    // The album texts start 96 in, the transport buttons end at the row's right edge.
    EXPECT_EQ(controller->infoBlock->geometry(), QRect(96, 0, 204, 88));
    // The row keeps to the bottom of the 88 high block, so its top is at 56. The 20 high slot is
    // centred in its 32, which gives the 6 below.
    EXPECT_EQ(controller->infoRow->geometry(), QRect(0, 88 - 32, 204, 32));
    const QRect slot = controller->buttonSlot->geometry();
    EXPECT_EQ(slot, QRect(204 - 48, 6, 48, 20));
    // QRect::right() is the last column inside the rectangle, so a stack that fills the 48 wide
    // slot ends at 47.
    EXPECT_EQ(controller->transportStack->geometry().right(), 47);
    EXPECT_LE(controller->artistLabel->geometry().right(), slot.left() - 8);
    EXPECT_EQ(controller->yearLabel->y(), 20);

    EXPECT_EQ(controller->checkButton->size(), QSize(20, 17));
    EXPECT_EQ(controller->gearButton->size(), QSize(18, 17));
    EXPECT_EQ(controller->powerButton->size(), QSize(17, 17));
    EXPECT_EQ(controller->togglePlayButton->size(), QSize(20, 20));
    EXPECT_EQ(controller->noticeCloseButton->size(), QSize(24, 24));
    EXPECT_EQ(controller->gearButton->toolTip(), QStringLiteral("设置"));
    EXPECT_EQ(controller->checkButton->toolTip(), QStringLiteral("音质体检"));
    EXPECT_EQ(controller->powerButton->toolTip(), QStringLiteral("退出"));
    EXPECT_EQ(controller->togglePlayButton->toolTip(), QStringLiteral("播放/暂停"));
    EXPECT_EQ(controller->nextTrackButton->toolTip(), QStringLiteral("下一首"));
    for (QWidget* button : {static_cast<QWidget*>(controller->noticeCloseButton),
                            static_cast<QWidget*>(controller->togglePlayButton),
                            static_cast<QWidget*>(controller->nextTrackButton)}) {
        // A click on these buttons must not take the keyboard focus.
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    }
    // Pins the number of hover targets, so adding or dropping one has to be a deliberate change
    // here as well.
    EXPECT_EQ(controller->hoverHelpers.size(), 13u);

    // The middle text stays centred between the headline and the buttons.
    const QRect middle = controller->middleLabel->geometry();
    // Both gaps are measured between neighbours in the same row. The tolerance of 2 absorbs the
    // inclusive right edges and the halving of an odd remainder.
    const int leftGap = middle.left() - controller->statusLabel->parentWidget()->geometry().right();
    const int rightGap =
        controller->checkButton->parentWidget()->geometry().left() - middle.right();
    EXPECT_LE(std::abs(leftGap - rightGap), 2);
}

// The artist, year and report texts are laid out anew whenever they change, also while the
// popover is closed: a label is cut only when its own text does not fit the room beside the
// buttons, never at the width of an earlier album's text.
TEST_F(PopoverTest, TextsOfTheNextAlbumAreShownWholeWhereverTheyFit) {
    // A label is whole when it is at least as wide as its size hint for the current text.
    // Comparing with the hint, not with fixed numbers, keeps the check independent of the
    // installed font.
    auto shownWhole = [](PopoverLabel* label) {
        return label->width() >= label->sizeHint().width();
    };
    QWidget* root = controller->view();
    PopoverState first = trackState();
    first.artist = QStringLiteral("Lena Brandt");
    first.year = QStringLiteral("1998");
    controller->apply(first);
    layOut();
    // Everything after this compares later texts with a layout that began whole, so a cut label
    // here ends the case.
    ASSERT_TRUE(shownWhole(controller->artistLabel));

    struct Step {
        const char* what;
        // Hides the view before the new state is applied, so the labels change while nothing is on
        // screen.
        bool closedBetween;
        bool introReported;
        QString artist;
        QString year;
    };
    // The order matters. Each longer name follows the short one, so a label that kept the width of
    // the previous album would be cut. The last step repeats this with the popover closed and
    // changes the report text too.
    const Step steps[] = {
        {"a longer name, popover open", false, false, QStringLiteral("Tomas Vermeulen"), {}},
        {"back to the short name", false, false, QStringLiteral("Lena Brandt"), "2001"},
        {"a longer name while closed", true, true, QStringLiteral("Tomas Vermeulen"), {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        PopoverState next = trackState();
        next.artist = step.artist;
        next.year = step.year;
        // Steps with no year expect the text 年代未知, so the year is marked as settled in all of
        // them.
        next.yearSettled = true;
        next.introReported = step.introReported;
        // Must come before apply. Hiding afterwards would let the labels be updated while visible
        // and miss the closed case.
        if (step.closedBetween) root->hide();
        controller->apply(next);
        layOut();
        EXPECT_EQ(controller->artistLabel->text(), step.artist);
        EXPECT_TRUE(shownWhole(controller->artistLabel))
            << controller->artistLabel->width() << " < "
            << controller->artistLabel->sizeHint().width();
        const QString year = step.year.isEmpty() ? QStringLiteral("年代未知") : step.year;
        EXPECT_EQ(controller->yearLabel->text(), year);
        EXPECT_TRUE(shownWhole(controller->yearLabel));
        EXPECT_EQ(controller->reportLabel->text(),
                  step.introReported ? QStringLiteral("已举报") : QStringLiteral("举报错误"));
        EXPECT_TRUE(shownWhole(controller->reportLabel));
    }

    // A name wider than the room is cut at the room, not before.
    PopoverState wide = trackState();
    wide.artist = QStringLiteral("The Very Long Name Of An Orchestra And Its Choir");
    controller->apply(wide);
    layOut();
    // With the track view's slot at x 156, this leaves 148.
    const int room = controller->buttonSlot->x() - 8;
    EXPECT_EQ(controller->artistLabel->width(), room);
}

TEST_F(PopoverTest, TheRecommendationViewMovesTheTextsInAndShowsThePlatformButtons) {
    controller->apply(recommendState());
    layOut();
    // 16 further in than the 96 of the track view.
    EXPECT_EQ(controller->infoBlock->geometry().left(), 112);
    // Three buttons of 18 take 54, which leaves 16 for the two gaps between them.
    EXPECT_EQ(controller->buttonSlot->width(), 70);
    // isHidden reports whether the widget itself was hidden, whereas isVisible would also depend
    // on the window being on screen.
    EXPECT_FALSE(controller->platformStack->isHidden());
    EXPECT_TRUE(controller->transportStack->isHidden());
    for (PopoverButton* button : {controller->amSearchButton, controller->qqSearchButton,
                                  controller->neteaseSearchButton}) {
        EXPECT_EQ(button->size(), QSize(18, 18));
        EXPECT_TRUE(button->image()) << "the program's own icon";
    }
    EXPECT_EQ(controller->qqSearchButton->toolTip(), QStringLiteral("QQ 音乐"));
}

TEST_F(PopoverTest, APlatformWithoutAnyIconShowsItsNameInTheLinkColour) {
    QTemporaryDir empty;
    PopoverViewController bare(Bundle(empty.path()), opener);
    // Loads this view while the opener knows no installed player. The icons are chosen when the
    // view is built, so this has to happen before the inserts below, and the second controller
    // must load its view after them.
    bare.view()->setProperty("appearance", QStringLiteral("light"));
    // An installed player lends its icon when the bundle has none.
    QImage qqIcon = solidImage(Qt::green, 32);
    // The icon is found in two steps: the application name leads to the path of its desktop file,
    // and that path is the key to the icon. Both entries are needed.
    opener.installed.insert(QStringLiteral("qqmusic"), QStringLiteral("/apps/qqmusic.desktop"));
    opener.icons.insert(QStringLiteral("/apps/qqmusic.desktop"), qqIcon);
    PopoverViewController lent(Bundle(empty.path()), opener);
    lent.view();

    EXPECT_FALSE(bare.amSearchButton->image());
    EXPECT_EQ(bare.amSearchButton->title(), QStringLiteral("Apple Music"));
    EXPECT_EQ(bare.amSearchButton->tint(), SystemColors::link().light);
    EXPECT_EQ(bare.neteaseSearchButton->title(), QStringLiteral("网易云音乐"));
    // The button keeps its icon size even when it carries a title.
    EXPECT_EQ(bare.amSearchButton->size(), QSize(18, 18));
    ASSERT_TRUE(lent.qqSearchButton->image());
    EXPECT_EQ(*lent.qqSearchButton->image(), qqIcon);
    // The lent icon belongs to one platform. The others in the same view still fall back to their
    // names.
    EXPECT_FALSE(lent.amSearchButton->image());
}

TEST(Placeholder, ANoteWithoutThePanelIconOtherwiseTheIconTintedPale) {
    const QImage bare = PopoverViewController::drawPlaceholderCover(std::nullopt, false);
    // The size is in device-independent units. The image holds two pixels per unit, which is why
    // the coordinates further down are doubled.
    EXPECT_EQ(bare.deviceIndependentSize(), QSizeF(84, 84));
    const QColor background = SystemColors::controlBackground().light;
    EXPECT_EQ(bare.pixelColor(4, 4).rgb(), background.rgb());
    EXPECT_EQ(bare.pixelColor(bare.width() - 4, bare.height() - 4).rgb(), background.rgb());
    // Some of the "♪" is drawn near the middle, in grey.
    int grey = 0;
    // Scans the middle half in each direction. A pixel counts as part of the note when its three
    // channels are equal and darker than 200, and over 50 of them are wanted so that a few stray
    // pixels do not pass for a drawing.
    for (int y = bare.height() / 4; y < bare.height() * 3 / 4; ++y) {
        for (int x = bare.width() / 4; x < bare.width() * 3 / 4; ++x) {
            const QColor c = bare.pixelColor(x, y);
            if (c.red() < 200 && c.red() == c.green() && c.green() == c.blue()) ++grey;
        }
    }
    EXPECT_GT(grey, 50);

    // A square black icon: 34 wide at x 25, centred vertically, painted pale.
    const QImage drawn =
        PopoverViewController::drawPlaceholderCover(solidImage(Qt::black, 50), false);
    // The icon covers 25 to 59 both ways, since (84 - 34) / 2 = 25. So 26 and 42 are inside and
    // carry the pale colour instead of the icon's black, while 24 and 60 are just outside and show
    // the background.
    EXPECT_EQ(drawn.pixelColor(2 * 42, 2 * 42).rgb(), designPaleAE().light.rgb());
    EXPECT_EQ(drawn.pixelColor(2 * 26, 2 * 26).rgb(), designPaleAE().light.rgb());
    EXPECT_EQ(drawn.pixelColor(2 * 24, 2 * 42).rgb(), background.rgb());
    EXPECT_EQ(drawn.pixelColor(2 * 60, 2 * 42).rgb(), background.rgb());
    EXPECT_EQ(drawn.pixelColor(2 * 42, 2 * 24).rgb(), background.rgb());

    EXPECT_EQ(PopoverViewController::placeholderCover(), PopoverViewController::placeholderCover());
}

TEST_F(PopoverTest, ButtonHoverShowsAnUnderlayAndTheHandUntilTheButtonIsLeft) {
    controller->apply(trackState());
    layOut();
    PopoverButton* gear = controller->gearButton;
    enter(gear);
    // Looked up after the enter, because the underlay is made at the first hover.
    PassthroughView* underlay = underlayOf(gear);
    ASSERT_TRUE(underlay);
    // A square as high as the button: the gear is 18 by 17. Its radius is 0.3 × 17 = 5.1, cut to
    // 5.
    EXPECT_EQ(underlay->size(), QSize(17, 17));
    EXPECT_EQ(underlay->cornerRadius(), 5);
    EXPECT_EQ(underlay->geometry().center(), gear->geometry().center());
    EXPECT_EQ(underlay->backgroundColor(), hoverWash().light);
    EXPECT_EQ(pushedCursors(), 1);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
    leave(gear);
    // Leaving clears the colour but keeps the widget, so the next hover can use it again.
    EXPECT_FALSE(underlay->backgroundColor().isValid());
    EXPECT_EQ(pushedCursors(), 0);
    enter(gear);
    EXPECT_EQ(underlayOf(gear), underlay) << "made once";
    leave(gear);

    // Radius 0.3 × height, truncated.
    enter(controller->togglePlayButton);
    // 0.3 × 20 = 6 exactly, while the close button below gives 0.3 × 24 = 7.2, cut to 7.
    EXPECT_EQ(underlayOf(controller->togglePlayButton)->cornerRadius(), 6);
    leave(controller->togglePlayButton);
    enter(controller->noticeCloseButton);
    EXPECT_EQ(underlayOf(controller->noticeCloseButton)->cornerRadius(), 7);
    leave(controller->noticeCloseButton);
}

TEST_F(PopoverTest, AButtonWithoutASuperviewGetsTheHandButNoUnderlayUntilItHasOne) {
    controller->view();
    PopoverButton* power = controller->powerButton;
    // Remembered so that the button can be put back. While it has no parent nothing owns it, and
    // returning it to the row also restores its deletion along with the view.
    QWidget* row = power->parentWidget();
    power->setParent(nullptr);
    enter(power);
    EXPECT_EQ(pushedCursors(), 1);
    leave(power);
    EXPECT_EQ(pushedCursors(), 0);
    power->setParent(row);
    // The earlier hover without a parent must not have settled the matter: the underlay is made
    // now that there is somewhere to put it.
    enter(power);
    EXPECT_TRUE(underlayOf(power));
    leave(power);
}

TEST_F(PopoverTest, CoverAndTitleShowTheHandOnlyInTheTrackViewAndPopWhatTheyPushed) {
    controller->apply(recommendState());
    enter(controller->albumLabel);
    EXPECT_EQ(pushedCursors(), 0);
    // No hand was pushed on entering, so leaving must not pop one either.
    leave(controller->albumLabel);
    EXPECT_EQ(pushedCursors(), 0);

    controller->apply(trackState());
    enter(controller->discView);
    EXPECT_EQ(pushedCursors(), 1);
    // The view stops being clickable while the pointer is on it.
    controller->apply(recommendState());
    // The pop depends on what was pushed at the enter, not on whether the cover is clickable now.
    // Deciding by the current state would leave the hand on the stack for good.
    leave(controller->discView);
    EXPECT_EQ(pushedCursors(), 0);
}

TEST_F(PopoverTest, TheReportLabelHoversOnlyOnceAStateGaveItAColour) {
    // Stands for a cursor pushed by someone else. It makes the starting count 1, so a leave that
    // popped without having pushed would show as 0.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    enter(controller->reportLabel);
    EXPECT_FALSE(controller->reportHovering);
    leave(controller->reportLabel);
    EXPECT_EQ(pushedCursors(), 1) << "an exit pops nothing it did not push";

    PopoverState state = trackState();
    // The label takes its colour from the palette, and without a colour there is nothing to
    // deepen, so the hover above had no effect.
    state.palette = RawPalette{200, 0.6, 0.5, 20, 0.7, 0.5, false, 0.4};
    controller->apply(state);
    const QColor base = controller->reportLabel->color();
    enter(controller->reportLabel);
    EXPECT_TRUE(controller->reportHovering);
    EXPECT_EQ(controller->reportLabel->color(), hoverDeepened(base, controller->reportLabel));
    EXPECT_EQ(pushedCursors(), 2);
    // A state applied while hovered keeps the deepened colour.
    controller->apply(state);
    // Deepened once from the base colour. Working from the colour on screen would make the label
    // darker with each state applied under the pointer.
    EXPECT_EQ(controller->reportLabel->color(), hoverDeepened(base, controller->reportLabel));
    leave(controller->reportLabel);
    EXPECT_EQ(controller->reportLabel->color(), base);
    EXPECT_EQ(pushedCursors(), 1);
}

TEST_F(PopoverTest, ClearingHoverStatesPopsEachPushedHandOnce) {
    PopoverState state = recommendState();
    state.noticeText = QStringLiteral("通知");
    controller->apply(state);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    enter(controller->checkButton);
    enter(controller->noticeBar);
    EXPECT_EQ(controller->noticeBar->backgroundColor(),
              hoverDeepened(noticeBgGreen().light, controller->noticeBar));
    // The wait cursor and one hand for each of the two hovered views.
    EXPECT_EQ(pushedCursors(), 3);

    // The window closing takes the view off the screen.
    layOut();
    // No leave event is sent, so hiding alone has to undo both hovers: it pops the two hands and
    // restores both colours, and leaves the wait cursor in place.
    controller->view()->hide();
    EXPECT_EQ(pushedCursors(), 1);
    EXPECT_FALSE(underlayOf(controller->checkButton)->backgroundColor().isValid());
    EXPECT_EQ(controller->noticeBar->backgroundColor(), noticeBgGreen().light);
    // Everything is cleared already, so a second call must pop nothing. One pop too many would
    // remove the wait cursor.
    controller->clearHoverStates();
    EXPECT_EQ(pushedCursors(), 1);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
}

TEST(HoverHelper, ReportsEachChangeOnce) {
    QWidget view;
    // Declared before the helper, whose callback writes to it, so it is destroyed after the
    // helper.
    QList<bool> calls;
    HoverHelper helper(&view, [&calls](bool on) { calls << on; });
    enter(&view);
    enter(&view);
    leave(&view);
    leave(&view);
    helper.resetHover();
    enter(&view);
    helper.resetHover();
    // The second enter and the second leave change nothing, and neither does the reset while not
    // hovered. The reset during a hover reports the end that no leave event delivered. Seven calls
    // therefore give four reports.
    EXPECT_EQ(calls, (QList<bool>{true, false, true, false}));
}

TEST(PassthroughView, ClicksReachTheControlBehind) {
    QWidget parent;
    parent.resize(100, 100);
    auto* button = new PopoverButton(&parent);
    button->setGeometry(10, 10, 20, 20);
    auto* underlay = new PassthroughView(&parent);
    underlay->setGeometry(10, 10, 20, 20);
    // Puts the underlay on top of the button with the same rectangle, the hardest arrangement for
    // the click.
    underlay->raise();
    // childAt skips widgets that are transparent for mouse events, so it finds the button only if
    // the underlay has that attribute.
    EXPECT_EQ(parent.childAt(QPoint(15, 15)), button);
}

} // namespace
