#pragma once

#include "app/StatusItem.h"
#include "desktop/Bundle.h"

#include <QImage>
#include <QPoint>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>

// What the delegate needs of the application object and the desktop around it. Main thread.
class IAppShell {
public:
    // regular: shown among the running applications (the Dock); accessory: a panel item only.
    enum class ActivationPolicy { regular, accessory };
    // Observation lasts as long as the token.
    using ObserverToken = std::shared_ptr<void>;

    virtual ~IAppShell() = default;

    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual ActivationPolicy activationPolicy() const = 0;
    virtual std::unique_ptr<StatusItem> makeStatusItem() = 0;
    // The application's own appearance changed (its palette or style).
    virtual ObserverToken observeEffectiveAppearance(std::function<void()> changed) = 0;
    // The desktop switched between its light and dark scheme.
    virtual ObserverToken observeThemeNotification(std::function<void()> changed) = 0;
    virtual void activateIgnoringOtherApps() = 0;
    // The application's effective appearance is dark.
    virtual bool effectiveAppearanceIsDark() const = 0;
    // The program's pictures.
    virtual const Bundle& bundle() const = 0;
    // A picture of the desktop's own icon set ("opticaldisc"); nothing when it has none.
    virtual std::optional<QImage> systemSymbol(const QString& name) const = 0;
    // The usable area (without panels) of the screen that shows `point`, else of the main
    // screen; nothing without any screen.
    virtual std::optional<QRect> visibleFrame(const QPoint& point) const = 0;
    virtual std::optional<QRect> mainScreenVisibleFrame() const = 0;
    // Asks the application to quit; the shut-down follows once its event loop has ended.
    virtual void terminate() = 0;
};
