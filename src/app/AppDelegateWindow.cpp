/*
 * Runs the status item and the popover that opens from it. A click on the item toggles the
 * popover: opening builds the session's state, applies it to the view, shows the window, installs
 * the press monitors, fits the height and then lets the services refresh. Presses outside lead
 * back to performClose(), and popoverDidClose() undoes the monitors and reconsiders the rotation
 * pause. The icon and title follow the displayed track, the current notice and the light or dark
 * appearance, and the status item is told of a change only when something differs.
 */
#include "app/AppDelegate.h"

#include "app/AlbumSession.h"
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

#include <QCoreApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QWidget>

#include <algorithm>

namespace {

constexpr double iconHeight = 18;
constexpr double settleDelay = 0.5;

// Counts what a reader sees as characters, not UTF-16 units: a letter followed by a combining
// accent counts as one. Empty text gives 0, because the finder reports -1 at once.
qsizetype characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// Presses in the program's other windows while the popover is shown (the popover's own window
// reports presses outside it by itself).
class PressWatcher final : public QObject {
public:
    PressWatcher(const QWidget* popoverWindow, std::function<void(QPoint)> pressed)
        : popoverWindow_(popoverWindow), pressed_(std::move(pressed)) {
        // The filter sits on the application, so it sees events for objects in every window of the
        // main thread. Qt drops it when this object is destroyed, which is how resetting
        // popoverLocalMonitor ends the watch.
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonPress) return false;
        const auto* widget = qobject_cast<QWidget*>(watched);
        // Only the press as it reaches a window, once; never the popover's own.
        if (!widget || !widget->isWindow() || widget == popoverWindow_) return false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton && mouse->button() != Qt::RightButton) return false;
        pressed_(mouse->globalPosition().toPoint());
        // The press is only observed: returning false lets it go on to the widget it was meant
        // for.
        return false;
    }

private:
    const QWidget* popoverWindow_;
    std::function<void(QPoint)> pressed_;
};

} // namespace

void AppDelegate::installStatusItem() {
    statusItem = services_.shell.makeStatusItem();
    StatusItem::Button* button = statusItem->button();
    if (!button) return;
    if (auto icon =
            services_.shell.bundle().image(QStringLiteral("menubar_mint"), QStringLiteral("png"))) {
        // 18 points high, as wide as its proportions want.
        if (icon->height() > 0) icon->setDevicePixelRatio(icon->height() / iconHeight);
        // Template and button share one image and thus one cache key, which refreshStatusIcon()
        // later compares to see whether the button already shows it.
        mintTemplateImage = *icon;
        button->image = *icon;
        button->imageIsTemplate = true;
    } else if (const auto symbol = services_.shell.systemSymbol(QStringLiteral("opticaldisc"))) {
        Log::info(QStringLiteral("[图标] menubar_mint.png 缺失，退回系统符号；通知变绿不可用"));
        button->image = *symbol;
        button->imageIsTemplate = true;
    }
    refreshStatusIcon();
    button->title.clear();
    button->action = weakly(&AppDelegate::togglePopover);
    statusItem->buttonChanged();
}

// Paints one flat colour over the template while SourceAtop keeps the template's alpha, so the
// shape and its soft edges survive. Empty when no template was loaded.
std::optional<QImage> AppDelegate::tintedMintImage(int red, int green, int blue) {
    if (!mintTemplateImage) return std::nullopt;
    QImage image = mintTemplateImage->convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(image.rect(), QColor(red, green, blue));
    painter.end();
    image.setDevicePixelRatio(mintTemplateImage->devicePixelRatio());
    return image;
}

void AppDelegate::refreshStatusIcon() {
    StatusItem::Button* button = statusItem ? statusItem->button() : nullptr;
    if (!button) return;
    const bool trackOnDisplay = session_->trackOnDisplay();
    std::optional<QImage> chosen;
    bool isTemplate = false;
    // A track on display takes precedence over a notice; green appears only with a notice and no
    // track. The template image is left to the system to colour, while the green ones must keep
    // their own colour, hence the flag.
    if (trackOnDisplay || !services_.notices.current()) {
        chosen = mintTemplateImage;
        isTemplate = true;
    } else if (services_.shell.effectiveAppearanceIsDark()) {
        // Tinted once and then kept. Besides saving work, this keeps the cache key stable: a fresh
        // image on every call would look like a change and redraw the button each time.
        if (!mintGreenNightImage) mintGreenNightImage = tintedMintImage(88, 166, 108);
        chosen = mintGreenNightImage;
    } else {
        if (!mintGreenDayImage) mintGreenDayImage = tintedMintImage(78, 138, 80);
        chosen = mintGreenDayImage;
    }
    // Without the template there is no green icon: the button keeps what it shows.
    if (!chosen) return;
    if (button->image.cacheKey() == chosen->cacheKey()) return;
    button->image = *chosen;
    button->imageIsTemplate = isTemplate;
    statusItem->buttonChanged();
}

void AppDelegate::updateStatusItem() {
    StatusItem::Button* button = statusItem ? statusItem->button() : nullptr;
    if (!button) return;
    QString title;
    if (session_->trackOnDisplay()) {
        const QString rate = DeviceAudio::formatRate(services_.deviceAudio.currentRate());
        // The leading space separates the rate from the icon. Without a rate, or without a track,
        // the title stays empty and just the icon shows.
        if (!rate.isEmpty()) title = QStringLiteral(" ") + rate;
    }
    if (button->title != title) {
        button->title = title;
        statusItem->buttonChanged();
    }
    // Needed even if the title is unchanged, since the icon also depends on whether a track is on
    // display.
    refreshStatusIcon();
}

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
    if (session_->trackOnDisplay()) {
        const TrackInfo& track = *session_->currentTrack();
        album = track.artist + QStringLiteral("《") + track.album + QStringLiteral("》（在播）");
    } else if (const auto item = services_.recommend.current()) {
        album = item->artist + QStringLiteral("《") + item->album + QStringLiteral("》（推荐）");
    }
    const QString key = session_->displayedKey();
    // The intro slot is read for the log before clearStaleIntroSlot() runs below; afterwards
    // leftover text from another album could no longer be told apart.
    const QString n = QString::number(characterCount(intro.introText));
    QString source;
    // The text counts as ready only when its key matches the displayed one. Otherwise it is either
    // still being generated, absent, or left from another album.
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
    // The height limit is set before apply(), so the view has it when it lays out the state.
    popVC->maxTotalHeight = popoverHeightCap();
    const PopoverState state = session_->buildState();
    popVC->apply(state);
    services_.screen.sync(session_->displayedKey(), state.isPlaying, state.cover, state.coverKey);
    popover->show(statusItem->screenFrame());
    services_.shell.activateIgnoringOtherApps();
    services_.recommend.setRotatePaused(rotationShouldPause());
    // Old monitors must go before new ones are installed. The old token's deleter clears the
    // window's press handlers, so replacing it during installation would wipe the handlers just
    // set.
    removePopoverMonitors();
    installPopoverMonitors();
    // Has to follow show(), because resizePopover() does nothing while the popover is hidden.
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

// Tallest height the popover may take: the room below the status item if known, else the main
// screen's usable height less 40, else 680. The first two never go below 240.
double AppDelegate::popoverHeightCap() {
    if (statusItem && statusItem->button()) {
        const QRect frame = statusItem->screenFrame();
        if (!frame.isEmpty()) {
            if (const auto visible = services_.shell.visibleFrame(frame.center())) {
                // The room between the item's lower edge and the bottom of the usable area.
                const double room = (visible->bottom() + 1) - (frame.bottom() + 1) - 8.0;
                // Room of 150 is raised to 240. At 100 or less, as with an item at the screen's
                // lower edge, the main screen's height is used instead.
                if (room > 100) return std::max(room, 240.0);
            }
        }
    }
    if (const auto main = services_.shell.mainScreenVisibleFrame()) {
        return std::max(main->height() - 40.0, 240.0);
    }
    return 680;
}

void AppDelegate::resizePopover() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto work = [weak] {
        auto self = weak.lock();
        if (!self || !self->popover->isShown()) return;
        QWidget* content = self->popVC->view();
        // Pending layout changes are applied first, otherwise sizeHint() could still describe the
        // previous content.
        if (QLayout* layout = content->layout()) layout->activate();
        const QSize fitting = content->sizeHint();
        double h = fitting.isValid() ? fitting.height() : 0;
        const double floor = self->session_->lastBuiltIsOffState() ? 56 : 160;
        // An invalid hint counts as 0 and so ends at the floor, 56 for the off state and 160
        // otherwise. The cap is applied last but is at least 240, so it cannot undercut the floor.
        if (h <= floor) h = floor;
        h = std::min(self->popoverHeightCap(), h);
        const QSizeF current = self->popover->contentSize();
        // Differences under one point are ignored: a hint of 420 against a current 420.4 changes
        // nothing. The width is fixed at 340.
        if (std::abs(current.height() - h) >= 1) self->popover->setContentSize(QSizeF(340, h));
    };
    // On the main thread the resize happens before the caller goes on; from other threads it is
    // queued, as widgets may be touched only there.
    if (MainQueue::isCurrent()) {
        work();
    } else {
        MainQueue::async(work);
    }
}

void AppDelegate::installPopoverMonitors() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto pressed = [weak](QPoint point) {
        if (auto self = weak.lock()) self->closePopoverIfClickedOutside(point);
    };
    // Presses elsewhere on the desktop reach the popover's window while it holds the pointer.
    Popover* window = popover.get();
    window->onOutsidePress = pressed;
    // The button's action is looked up at press time, so the press runs whatever is set then,
    // normally togglePopover().
    window->onAnchorPress = [weak] {
        auto self = weak.lock();
        StatusItem::Button* button =
            self && self->statusItem ? self->statusItem->button() : nullptr;
        if (button && button->action) button->action();
    };
    // Holds no object, only a deleter, which a shared_ptr runs even for a null pointer. Resetting
    // it detaches both handlers. It keeps a raw pointer to the popover, so it must be released
    // while the popover still exists.
    popoverGlobalMonitor = std::shared_ptr<void>(nullptr, [window](void*) {
        window->onOutsidePress = nullptr;
        window->onAnchorPress = nullptr;
    });
    popoverLocalMonitor = std::make_shared<PressWatcher>(popover->window(), pressed);
}

void AppDelegate::removePopoverMonitors() {
    popoverGlobalMonitor.reset();
    popoverLocalMonitor.reset();
}

void AppDelegate::closePopoverIfClickedOutside(const QPoint& screenPoint) {
    if (!popover->isShown()) return;
    if (popover->windowFrame().contains(screenPoint)) return;
    // A press on the item is the toggle's to handle.
    if (statusItem && statusItem->screenFrame().contains(screenPoint)) return;
    popover->performClose();
}

void AppDelegate::appearanceDidChange() {
    const bool dark = services_.shell.effectiveAppearanceIsDark();
    Log::info(QStringLiteral("外观切换：已切到") +
              (dark ? QStringLiteral("夜间") : QStringLiteral("浅色")) + QStringLiteral("，浮层") +
              (popover->isShown() ? QStringLiteral("开着·已重拼") : QStringLiteral("未打开")));
    // Refreshed at once for a prompt change and again after the settle delay. With notices at 0
    // and 0.2 seconds, the first settle step is cancelled and the second runs at 0.7.
    refreshForAppearance();
    refreshStatusIcon();
    if (appearanceSettleWork) appearanceSettleWork->cancel();
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Several notices of one switch end in one settle step, after the last.
    appearanceSettleWork = MainQueue::after(settleDelay, [weak] {
        if (auto self = weak.lock()) {
            self->refreshForAppearance();
            self->refreshStatusIcon();
        }
    });
}

void AppDelegate::refreshForAppearance() {
    if (popover->isShown()) refreshPopoverIfShown();
    if (audioCheckWC) audioCheckWC->refreshAppearance();
}
