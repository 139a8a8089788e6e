#pragma once

#include "base/Callback.h"
#include "popover/PopoverState.h"

class QWidget;

// What the application delegate needs of the popover's content. Every callback is fired on the
// main thread by a control of the popover.
class IPopoverViewController {
public:
    virtual ~IPopoverViewController() = default;

    Callback<void()> onAppearanceChanged;
    // Click on the cover or the album title (not while a recommendation shows).
    Callback<void()> onOpenAlbum;
    Callback<void()> onTogglePlayPause;
    Callback<void()> onNextTrack;
    // "am", "qq" or "netease".
    Callback<void(const QString& platform)> onPlatformSearch;
    Callback<void()> onSettings;
    Callback<void()> onAudioCheck;
    Callback<void()> onReportError;
    Callback<void()> onNoticeTap;
    Callback<void()> onNoticeDismiss;
    Callback<void()> onQuit;

    // The cap of the popover's total height in points; set before every apply.
    double maxTotalHeight = 720;

    // The root view the popover window shows.
    virtual QWidget* view() = 0;
    virtual void apply(const PopoverState& state) = 0;
    // After the popover closed: hover colours return to normal.
    virtual void clearHoverStates() = 0;
};
