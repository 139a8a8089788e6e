/*
 * Routes the popover's taps to the callbacks its owner has set; a callback left unset makes the
 * tap do nothing. It also owns the hover helpers, whose states are reset when the view disappears,
 * and strips light markdown from text.
 */
#include "popover/PopoverViewController.h"

#include "popover/HoverHelper.h"
#include "popover/PopoverButton.h"
#include "popover/PopoverRootView.h"

#include <QRegularExpression>

PopoverViewController::PopoverViewController(const Bundle& bundle, IDesktopOpener& opener)
    : bundle_(bundle), opener_(opener) {}

PopoverViewController::~PopoverViewController() {
    // The helpers watch views of the tree; they go first.
    hoverHelpers.clear();
    root_.reset();
}

void PopoverViewController::clearHoverStates() {
    // A closing window may bring no leave event, so the exit is fired by hand; a late one is then
    // ignored, because the helper's flag is already down.
    for (const auto& helper : hoverHelpers) {
        if (helper->hovering()) helper->resetHover();
    }
}

void PopoverViewController::viewWillDisappear() {
    clearHoverStates();
}

int PopoverViewController::fittingHeight() const {
    // Zero as long as there is no root view.
    return rootView ? rootView->fittingHeight() : 0;
}

QString PopoverViewController::stripMarkdownLite(const QString& text) {
    QString out = text;
    static const QRegularExpression marks[] = {
        QRegularExpression(QStringLiteral("\\*\\*([^*]+)\\*\\*")),
        QRegularExpression(QStringLiteral("__([^_]+)__")),
        QRegularExpression(QStringLiteral("\\*([^*]+)\\*")),
        QRegularExpression(QStringLiteral("`([^`]+)`")),
    };
    // Double marks must go first: the single-star pattern would turn "**Blue**" into "*Blue*". In
    // order, "**Blue** `Train`" becomes "Blue Train". A mark without its partner stays.
    for (const QRegularExpression& mark : marks) {
        if (mark.isValid()) out.replace(mark, QStringLiteral("\\1"));
    }
    // White space after the marks includes line breaks, so blank lines below a heading go too.
    static const QRegularExpression heading(QStringLiteral("(?m)^#{1,6}\\s*"));
    if (heading.isValid()) out.replace(heading, QString());
    return out;
}

void PopoverViewController::reportTapped() {
    if (onReportError) onReportError();
}

void PopoverViewController::coverOrTitleTapped() {
    if (stateIsRecommend) return;
    if (onOpenAlbum) onOpenAlbum();
}

void PopoverViewController::togglePlayTapped() {
    if (onTogglePlayPause) onTogglePlayPause();
}

void PopoverViewController::nextTrackTapped() {
    if (onNextTrack) onNextTrack();
}

void PopoverViewController::amSearchTapped() {
    // The three search keys must match those PlatformLinks compares exactly; it opens nothing for
    // others.
    if (onPlatformSearch) onPlatformSearch(QStringLiteral("am"));
}

void PopoverViewController::qqSearchTapped() {
    if (onPlatformSearch) onPlatformSearch(QStringLiteral("qq"));
}

void PopoverViewController::neteaseSearchTapped() {
    if (onPlatformSearch) onPlatformSearch(QStringLiteral("netease"));
}

void PopoverViewController::checkTapped() {
    if (onAudioCheck) onAudioCheck();
}

void PopoverViewController::settingsTapped() {
    if (onSettings) onSettings();
}

void PopoverViewController::quitTapped() {
    if (onQuit) onQuit();
}

void PopoverViewController::noticeBarTapped(QPointF location) {
    // The location must be in the coordinates of the button's parent, as geometry() is. The margin
    // of 6 eases the aim: a 16 by 16 button at (270, 8) takes taps from (264, 2) to (292, 30).
    const QRectF closeArea = QRectF(noticeCloseButton->geometry()).adjusted(-6, -6, 6, 6);
    if (closeArea.contains(location)) {
        // A tap in this area never counts as a tap on the notice, even with no dismiss callback
        // set.
        if (onNoticeDismiss) onNoticeDismiss();
    } else if (onNoticeTap) {
        onNoticeTap();
    }
}

void PopoverViewController::noticeCloseTapped() {
    if (onNoticeDismiss) onNoticeDismiss();
}
