/*
 * Declares the Qt implementation of the interface the delegate works against. Its only state is
 * the activation policy; the appearance, the bundle and the screens are looked up at the time of
 * the call.
 */
#pragma once

#include "app/IAppShell.h"

// The Qt application the program runs in.
class AppShell final : public IAppShell {
public:
    AppShell() = default;

    void setActivationPolicy(ActivationPolicy policy) override;
    ActivationPolicy activationPolicy() const override;
    // Each call builds a new tray item, and the caller owns it.
    std::unique_ptr<StatusItem> makeStatusItem() override;
    ObserverToken observeEffectiveAppearance(std::function<void()> changed) override;
    ObserverToken observeThemeNotification(std::function<void()> changed) override;
    void activateIgnoringOtherApps() override;
    void terminate() override;
    bool effectiveAppearanceIsDark() const override;
    const Bundle& bundle() const override;
    std::optional<QImage> systemSymbol(const QString& name) const override;
    std::optional<QRect> visibleFrame(const QPoint& point) const override;
    std::optional<QRect> mainScreenVisibleFrame() const override;

private:
    // There is no Dock here: the policy is only kept.
    ActivationPolicy policy_ = ActivationPolicy::regular;
};
