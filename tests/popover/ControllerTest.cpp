/*
 * Feeds states into a popover controller through apply and records what comes back as strings,
 * using lambdas assigned to its callbacks. The view is built on demand, by view() or by the first
 * apply, so there is a stage where the handlers can run with widgets but no state, and that stage
 * is checked too. Handlers are reached either directly, as member functions, or by synthetic mouse
 * events sent to the widgets. The recorded lists are compared whole, so a missing, extra or
 * reordered callback fails.
 */
#include "PopoverFixture.h"

#include <QMouseEvent>

namespace {

TEST(PopoverState, DefaultsAreEmptyAndTheSourceIsAi) {
    const PopoverState empty;
    // Both ways of creating a state must agree. The source "ai" is not an empty value, so it has
    // to come from an initialiser that runs in either form.
    const PopoverState memberwise{};
    for (const PopoverState* state : {&empty, &memberwise}) {
        EXPECT_TRUE(state->statusTitle.isEmpty() && state->album.isEmpty() &&
                    state->intro.isEmpty() && state->noticeURL.isEmpty());
        EXPECT_FALSE(state->yearSettled || state->isRecommend || state->isPlaying ||
                     state->introIsGenerated || state->isOffState || state->introStreaming);
        EXPECT_FALSE(state->cover || state->palette);
        EXPECT_EQ(state->introSource, QStringLiteral("ai"));
    }
}

TEST_F(PopoverTest, CreatingTheControllerBuildsNoViewAndTheFirstApplyDoes) {
    PopoverViewController fresh(Bundle::main(), opener);
    EXPECT_FALSE(fresh.isViewLoaded());
    EXPECT_EQ(fresh.maxTotalHeight, 720);
    EXPECT_TRUE(fresh.stateIsRecommend);
    fresh.apply(PopoverState());
    EXPECT_TRUE(fresh.isViewLoaded());
    // Keeping the pointer lets the second apply prove that it updates the existing widgets. A
    // rebuilt tree would leave callers holding a stale view.
    QWidget* view = fresh.view();
    fresh.apply(PopoverState());
    EXPECT_EQ(fresh.view(), view) << "the tree is built once";
    EXPECT_EQ(fresh.disclaimerLabel->text(), QStringLiteral("本简介由 AI 生成，内容可能有误。"));
}

// Each control and the callback it fires.
struct ActionCase {
    // The name only labels a failure. The expected string includes the argument where the callback
    // takes one, so three search buttons sharing one callback are still told apart.
    const char* name;
    void (PopoverViewController::*action)();
    const char* expected;
};

TEST_F(PopoverTest, EveryControlReportsThroughItsCallbackAndDoesNothingWithoutOne) {
    const ActionCase cases[] = {
        {"toggle", &PopoverViewController::togglePlayTapped, "onTogglePlayPause"},
        {"next", &PopoverViewController::nextTrackTapped, "onNextTrack"},
        {"am", &PopoverViewController::amSearchTapped, "onPlatformSearch(am)"},
        {"qq", &PopoverViewController::qqSearchTapped, "onPlatformSearch(qq)"},
        {"netease", &PopoverViewController::neteaseSearchTapped, "onPlatformSearch(netease)"},
        {"check", &PopoverViewController::checkTapped, "onAudioCheck"},
        {"gear", &PopoverViewController::settingsTapped, "onSettings"},
        {"power", &PopoverViewController::quitTapped, "onQuit"},
        {"report", &PopoverViewController::reportTapped, "onReportError"},
        {"close", &PopoverViewController::noticeCloseTapped, "onNoticeDismiss"},
        {"cover", &PopoverViewController::coverOrTitleTapped, "onOpenAlbum"},
    };
    // Loads the widgets without applying a state, which puts the handlers in the earliest
    // condition they can be called in.
    controller->view();
    // Unset: nothing happens, nothing breaks; the cover click waits for a first state.
    for (const ActionCase& c : cases)
        (controller.get()->*c.action)();
    controller->noticeBarTapped(QPointF(1, 1));

    QStringList fired;
    // The returned lambda copies the name pointer, which refers to a string literal and so
    // outlives the call to record. The list is held by reference and must outlive the callbacks
    // that write to it.
    auto record = [&fired](const char* name) { return [&fired, name] { fired << name; }; };
    controller->onTogglePlayPause = record("onTogglePlayPause");
    controller->onNextTrack = record("onNextTrack");
    controller->onPlatformSearch = [&fired](const QString& key) {
        fired << QStringLiteral("onPlatformSearch(%1)").arg(key);
    };
    controller->onAudioCheck = record("onAudioCheck");
    controller->onSettings = record("onSettings");
    controller->onQuit = record("onQuit");
    controller->onReportError = record("onReportError");
    controller->onNoticeDismiss = record("onNoticeDismiss");
    controller->onOpenAlbum = record("onOpenAlbum");
    // The callback is set by now, so silence here can come only from the absent state, unlike in
    // the loop above.
    controller->coverOrTitleTapped();
    EXPECT_TRUE(fired.isEmpty()) << "no state applied yet: the cover is not clickable";

    controller->apply(trackState());
    for (const ActionCase& c : cases) {
        // Cleared for each case so that the list must hold exactly one entry. A handler that fired
        // twice, or fired a neighbour's callback as well, would fail.
        fired.clear();
        (controller.get()->*c.action)();
        EXPECT_EQ(fired, QStringList{QString::fromLatin1(c.expected)}) << c.name;
    }
    controller->apply(recommendState());
    fired.clear();
    controller->coverOrTitleTapped();
    EXPECT_TRUE(fired.isEmpty()) << "a recommendation does not open";
}

TEST_F(PopoverTest, ButtonsAndClickTargetsReachTheActions) {
    QStringList fired;
    controller->onSettings = [&fired] { fired << QStringLiteral("settings"); };
    controller->onOpenAlbum = [&fired] { fired << QStringLiteral("open"); };
    controller->onReportError = [&fired] { fired << QStringLiteral("report"); };
    controller->apply(trackState());
    layOut();

    // The gear is a button and has click(). The disc and the labels get a press and a release
    // instead.
    controller->gearButton->click();
    // Sends both events straight to the target, bypassing the window's own search for the widget
    // under the pointer. The release names the left button as its cause but lists no button as
    // still held, as Qt reports it. sendEvent returns after delivery, so events on the stack are
    // fine.
    auto click = [](QWidget* target, QPointF at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &release);
    };
    click(controller->discView, QPointF(42, 41));
    click(controller->albumLabel, QPointF(5, 5));
    click(controller->reportLabel, QPointF(5, 5));
    EXPECT_EQ(fired, (QStringList{QStringLiteral("settings"), QStringLiteral("open"),
                                  QStringLiteral("open"), QStringLiteral("report")}));
}

TEST_F(PopoverTest, ANoticeClickNearTheCloseButtonDismissesAndFurtherAwayTaps) {
    QStringList fired;
    controller->onNoticeDismiss = [&fired] { fired << QStringLiteral("dismiss"); };
    controller->onNoticeTap = [&fired] { fired << QStringLiteral("tap"); };
    PopoverState state = recommendState();
    state.noticeText = QStringLiteral("新版本可用");
    controller->apply(state);
    layOut();

    // The button's geometry is used as bar coordinates, and the area that dismisses reaches 6
    // beyond its edge. So 6 to the left and 5.5 above dismiss, while 7 to the left already counts
    // as a tap on the notice. The last point, near the bar's corner, is a plain tap.
    const QRectF close = controller->noticeCloseButton->geometry();
    controller->noticeBarTapped(QPointF(close.left() - 6, close.center().y()));
    controller->noticeBarTapped(QPointF(close.center().x(), close.top() - 5.5));
    controller->noticeBarTapped(QPointF(close.left() - 7, close.center().y()));
    controller->noticeBarTapped(QPointF(12, 12));
    EXPECT_EQ(fired, (QStringList{QStringLiteral("dismiss"), QStringLiteral("dismiss"),
                                  QStringLiteral("tap"), QStringLiteral("tap")}));
}

} // namespace
