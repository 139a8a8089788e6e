#include "app/AppDelegate.h"

#include "app/IntroOrchestrator.h"
#include "app/Popover.h"
#include "app/StatusItem.h"
#include "audio/DeviceAudio.h"
#include "audiocheck/IAudioCheckWindowController.h"
#include "cloud/INoticeService.h"
#include "core/Log.h"
#include "popover/IPopoverViewController.h"
#include "recommend/IFreeDailyService.h"
#include "recommend/IRecommendService.h"
#include "recommend/ITasteService.h"
#include "screen/IScreenService.h"
#include "settings/IUpdateService.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

qsizetype characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace

void AppDelegate::togglePopover() {
    if (popover->isShown()) {
        popover->performClose();
        return;
    }
    StatusItem::Button* button = statusItem ? statusItem->button() : nullptr;
    if (!button) return;

    IntroOrchestrator& intro = *introOrchestrator;
    intro.openingReset();

    QString album = QStringLiteral("（无展示专辑）");
    if (currentTrack && !showingPauseRecommend) {
        album = currentTrack->artist + QStringLiteral("《") + currentTrack->album +
                QStringLiteral("》（在播）");
    } else if (const auto item = services_.recommend.current()) {
        album = item->artist + QStringLiteral("《") + item->album + QStringLiteral("》（推荐）");
    }
    const QString key = displayedKey();
    const QString n = QString::number(characterCount(intro.introText));
    QString source;
    if (!key.isEmpty() && key == intro.introForKey && !intro.introText.isEmpty()) {
        source = QStringLiteral("内存现成 ") + n + QStringLiteral(" 字");
    } else if (!intro.introInFlightCoarse.isEmpty() && !intro.introText.isEmpty()) {
        source = QStringLiteral("生成中（已出 ") + n + QStringLiteral(" 字）");
    } else if (intro.introText.isEmpty()) {
        source = QStringLiteral("待生成");
    } else {
        source = QStringLiteral("待生成（槽内残留他张文本 ") + n + QStringLiteral(" 字、未上屏）");
    }
    Log::info(QStringLiteral("浮层打开：") + album + QStringLiteral("，简介来源＝") + source);

    clearStaleIntroSlot();
    popVC->maxTotalHeight = popoverHeightCap();
    const PopoverState state = buildState();
    popVC->apply(state);
    services_.screen.sync(displayedKey(), state.isPlaying, state.cover, state.coverKey);
    popover->show(button->screenFrame);
    services_.shell.activateIgnoringOtherApps();
    services_.recommend.setRotatePaused(rotationShouldPause());
    removePopoverMonitors();
    installPopoverMonitors();
    resizePopover();
    ensureIntroForDisplayed();
    services_.taste.evaluateOnPopoverOpen();
    services_.freeDaily.refreshIfNeeded();
    services_.notices.refresh();
    services_.update.checkOnPopoverOpen();
}

void AppDelegate::popoverDidClose() {
    popVC->clearHoverStates();
    services_.recommend.setRotatePaused(rotationShouldPause());
    removePopoverMonitors();
}

void AppDelegate::updateStatusItem() {
    StatusItem::Button* button = statusItem ? statusItem->button() : nullptr;
    if (!button) return;
    QString title;
    if (currentTrack && !showingPauseRecommend) {
        const QString rate = DeviceAudio::formatRate(services_.deviceAudio.currentRate());
        if (!rate.isEmpty()) title = QStringLiteral(" ") + rate;
    }
    if (button->title != title) button->title = title;
    refreshStatusIcon();
}

// The panel icon and its notice colours come with the tray.
void AppDelegate::refreshStatusIcon() {}

double AppDelegate::popoverHeightCap() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        return std::max(screen->availableGeometry().height() - 40.0, 240.0);
    }
    return 680;
}

// The popover keeps its size until its content can say how tall it wants to be.
void AppDelegate::resizePopover() {}

// The popover's window closes itself on outside clicks until monitors of their own come.
void AppDelegate::installPopoverMonitors() {}

void AppDelegate::removePopoverMonitors() {
    popoverGlobalMonitor.reset();
    popoverLocalMonitor.reset();
}

void AppDelegate::appearanceDidChange() {
    refreshForAppearance();
    refreshStatusIcon();
}

void AppDelegate::refreshForAppearance() {
    if (popover->isShown()) refreshPopoverIfShown();
    if (audioCheckWC) audioCheckWC->refreshAppearance();
}
