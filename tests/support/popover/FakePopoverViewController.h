/*
 * Takes the place of the popover's view controller in tests, so that code driving it can be
 * checked by the order of its calls and by the states it hands over. The constructor registers the
 * callbacks with the shared CallLog, then apply() and clearHoverStates() write to the same log.
 * The log is held by reference and must outlive this object.
 */
#pragma once

#include "popover/IPopoverViewController.h"
#include "support/CallLog.h"

#include <QWidget>

#include <memory>

class FakePopoverViewController final : public IPopoverViewController {
public:
    explicit FakePopoverViewController(CallLog& log) : log_(log) {
        log.observe(onAppearanceChanged,
                    QStringLiteral("PopoverViewController.onAppearanceChanged"));
        log.observe(onOpenAlbum, QStringLiteral("PopoverViewController.onOpenAlbum"));
        log.observe(onTogglePlayPause, QStringLiteral("PopoverViewController.onTogglePlayPause"));
        log.observe(onNextTrack, QStringLiteral("PopoverViewController.onNextTrack"));
        log.observe(onPlatformSearch, QStringLiteral("PopoverViewController.onPlatformSearch"));
        log.observe(onSettings, QStringLiteral("PopoverViewController.onSettings"));
        log.observe(onAudioCheck, QStringLiteral("PopoverViewController.onAudioCheck"));
        log.observe(onReportError, QStringLiteral("PopoverViewController.onReportError"));
        log.observe(onNoticeTap, QStringLiteral("PopoverViewController.onNoticeTap"));
        log.observe(onNoticeDismiss, QStringLiteral("PopoverViewController.onNoticeDismiss"));
        log.observe(onQuit, QStringLiteral("PopoverViewController.onQuit"));
        /* view_ exists already: its member initializer runs before this body. */
        view_->resize(340, 420);
    }
    /* The widget stays owned by this object, and asking for it leaves no log entry. */
    QWidget* view() override { return view_.get(); }
    void apply(const PopoverState& state) override {
        log_.record(QStringLiteral("PopoverViewController.apply"));
        applied.push_back(state);
    }
    void clearHoverStates() override {
        log_.record(QStringLiteral("PopoverViewController.clearHoverStates"));
    }

    std::vector<PopoverState> applied;

private:
    CallLog& log_;
    std::unique_ptr<QWidget> view_ = std::make_unique<QWidget>();
};
