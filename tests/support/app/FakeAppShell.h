/*
 * Answers for the desktop from public fields that a test sets, and records in the log what the
 * program asks it to do. Plain questions leave no record, so they do not disturb an expected list
 * of calls. Nothing here runs the stored observers: a test changes `dark` and then calls the
 * functions in the list itself.
 */
#pragma once

#include "app/IAppShell.h"
#include "support/CallLog.h"

#include <QHash>
#include <QList>

// Keeps the appearance observers so a test can fire them.
class FakeAppShell final : public IAppShell {
public:
    explicit FakeAppShell(CallLog& log) : log_(log) {}

    void setActivationPolicy(ActivationPolicy value) override {
        // Kept as well as recorded, so activationPolicy() gives back what was last set.
        policy = value;
        log_.record(QStringLiteral("AppShell.setActivationPolicy(%1)")
                        .arg(value == ActivationPolicy::regular ? QStringLiteral("regular")
                                                                : QStringLiteral("accessory")));
    }
    ActivationPolicy activationPolicy() const override { return policy; }
    std::unique_ptr<StatusItem> makeStatusItem() override {
        log_.record(QStringLiteral("AppShell.makeStatusItem"));
        return std::make_unique<StatusItem>();
    }
    ObserverToken observeEffectiveAppearance(std::function<void()> changed) override {
        log_.record(QStringLiteral("AppShell.observeEffectiveAppearance"));
        appearanceObservers.append(std::move(changed));
        // The token is only a non-null handle. Letting it go does not take the function off the
        // list, so a test should fire the list only while whatever the functions captured is
        // alive.
        return std::make_shared<int>(0);
    }
    ObserverToken observeThemeNotification(std::function<void()> changed) override {
        log_.record(QStringLiteral("AppShell.observeThemeNotification"));
        themeObservers.append(std::move(changed));
        return std::make_shared<int>(0);
    }
    void activateIgnoringOtherApps() override {
        log_.record(QStringLiteral("AppShell.activateIgnoringOtherApps"));
    }
    void terminate() override { log_.record(QStringLiteral("AppShell.terminate")); }
    bool effectiveAppearanceIsDark() const override { return dark; }
    const Bundle& bundle() const override { return pictures; }
    std::optional<QImage> systemSymbol(const QString& name) const override {
        // A symbol the test did not add is reported as missing, which differs from one added with
        // an empty image.
        if (!symbols.contains(name)) return std::nullopt;
        return symbols.value(name);
    }
    // The first frame that holds the point wins, and a point in none gets the main screen's. The
    // default frame covers y from 24 to 899, so (10, 10) lies outside it and still gets that
    // frame. Only an empty list gives no frame.
    std::optional<QRect> visibleFrame(const QPoint& point) const override {
        for (const QRect& screen : screens) {
            if (screen.contains(point)) return screen;
        }
        return mainScreenVisibleFrame();
    }
    std::optional<QRect> mainScreenVisibleFrame() const override {
        if (screens.isEmpty()) return std::nullopt;
        return screens.first();
    }

    ActivationPolicy policy = ActivationPolicy::accessory;
    bool dark = false;
    Bundle pictures = Bundle::main();
    QHash<QString, QImage> symbols;
    // Visible frames; the first is the main screen.
    QList<QRect> screens{QRect(0, 24, 1440, 876)};
    QList<std::function<void()>> appearanceObservers;
    QList<std::function<void()>> themeObservers;

private:
    CallLog& log_;
};
