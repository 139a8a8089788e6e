#include "app/AppShell.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QEvent>
#include <QObject>
#include <QString>

namespace {

class AppearanceFilter final : public QObject {
public:
    explicit AppearanceFilter(std::function<void()> changed) : changed_(std::move(changed)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() &&
            (event->type() == QEvent::ApplicationPaletteChange ||
             event->type() == QEvent::ThemeChange)) {
            changed_();
        }
        return false;
    }

private:
    std::function<void()> changed_;
};

// The desktop portal announces a change of the colour scheme on the session bus.
class PortalSchemeWatcher final : public QObject {
    Q_OBJECT
public:
    explicit PortalSchemeWatcher(std::function<void()> changed) : changed_(std::move(changed)) {
        QDBusConnection::sessionBus().connect(QStringLiteral("org.freedesktop.portal.Desktop"),
                                              QStringLiteral("/org/freedesktop/portal/desktop"),
                                              QStringLiteral("org.freedesktop.portal.Settings"),
                                              QStringLiteral("SettingChanged"), this,
                                              SLOT(settingChanged(QString, QString, QDBusVariant)));
    }

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant&) {
        if (group == u"org.freedesktop.appearance" && key == u"color-scheme") changed_();
    }

private:
    std::function<void()> changed_;
};

} // namespace

AppShell& AppShell::shared() {
    static AppShell* instance = new AppShell();
    return *instance;
}

void AppShell::setActivationPolicy(ActivationPolicy policy) {
    policy_ = policy;
}

IAppShell::ActivationPolicy AppShell::activationPolicy() const {
    return policy_;
}

std::unique_ptr<StatusItem> AppShell::makeStatusItem() {
    return std::make_unique<StatusItem>();
}

IAppShell::ObserverToken AppShell::observeEffectiveAppearance(std::function<void()> changed) {
    auto filter = std::make_shared<AppearanceFilter>(std::move(changed));
    QCoreApplication::instance()->installEventFilter(filter.get());
    return filter;
}

IAppShell::ObserverToken AppShell::observeThemeNotification(std::function<void()> changed) {
    return std::make_shared<PortalSchemeWatcher>(std::move(changed));
}

// Raising a window is the window's own business here; the application has nothing to bring
// forward as a whole.
void AppShell::activateIgnoringOtherApps() {}

void AppShell::terminate() {
    QCoreApplication::quit();
}

#include "AppShell.moc"
