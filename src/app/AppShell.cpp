/*
 * Answers the delegate's requests with Qt services: theme icons, screen geometry, the event loop
 * and the program's own Appearance. Both observers are QObjects that pass a change on to the
 * caller's callback. They are handed out as opaque tokens, and releasing the last copy of a token
 * destroys the watcher and with it the connection. One follows the program's appearance, the other
 * the desktop's colour scheme, so a caller that wants both has to keep two tokens.
 */
#include "app/AppShell.h"

#include "app/TrayStatusItem.h"
#include "desktop/Appearance.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QIcon>
#include <QObject>
#include <QScreen>
#include <QString>

namespace {

class AppearanceWatcher final : public QObject {
public:
    explicit AppearanceWatcher(std::function<void()> changed) {
        connect(&Appearance::shared(), &Appearance::changed, this, std::move(changed));
    }
};

// The desktop portal announces a change of the colour scheme on the session bus.
class PortalSchemeWatcher final : public QObject {
    Q_OBJECT
public:
    explicit PortalSchemeWatcher(std::function<void()> changed) : changed_(std::move(changed)) {
        // QtDBus matches a variant argument only through the whole message.
        QDBusConnection::sessionBus().connect(QStringLiteral("org.freedesktop.portal.Desktop"),
                                              QStringLiteral("/org/freedesktop/portal/desktop"),
                                              QStringLiteral("org.freedesktop.portal.Settings"),
                                              QStringLiteral("SettingChanged"), this,
                                              SLOT(settingChanged(QDBusMessage)));
    }

private slots:
    // The portal sends this signal for every setting, with namespace, key and new value as
    // arguments, so other settings are filtered out here. The size is tested first because the two
    // index accesses need it. The value is not read: the callback learns only that the scheme
    // changed.
    void settingChanged(const QDBusMessage& message) {
        const QList<QVariant> arguments = message.arguments();
        if (arguments.size() >= 2 && arguments[0].toString() == u"org.freedesktop.appearance" &&
            arguments[1].toString() == u"color-scheme") {
            changed_();
        }
    }

private:
    std::function<void()> changed_;
};

// The names of the platform's symbols in the freedesktop icon theme.
QString themeName(const QString& symbol) {
    if (symbol == u"opticaldisc") return QStringLiteral("media-optical");
    return symbol;
}

} // namespace

void AppShell::setActivationPolicy(ActivationPolicy policy) {
    policy_ = policy;
}

IAppShell::ActivationPolicy AppShell::activationPolicy() const {
    return policy_;
}

std::unique_ptr<StatusItem> AppShell::makeStatusItem() {
    return std::make_unique<TrayStatusItem>();
}

IAppShell::ObserverToken AppShell::observeEffectiveAppearance(std::function<void()> changed) {
    // The shared pointer to void still remembers the concrete type's deleter, so releasing the
    // token runs the QObject destructor and disconnects the callback.
    return std::make_shared<AppearanceWatcher>(std::move(changed));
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

bool AppShell::effectiveAppearanceIsDark() const {
    return Appearance::shared().isDark();
}

const Bundle& AppShell::bundle() const {
    return Bundle::main();
}

std::optional<QImage> AppShell::systemSymbol(const QString& name) const {
    const QIcon icon = QIcon::fromTheme(themeName(name));
    if (icon.isNull()) return std::nullopt;
    QImage image = icon.pixmap(54, 54).toImage();
    // An icon found in the theme can still fail to yield pixels, so the image is tested as well.
    if (image.isNull()) return std::nullopt;
    return image;
}

std::optional<QRect> AppShell::visibleFrame(const QPoint& point) const {
    // No screen contains a point in a gap between monitors or off the desktop; such a point gets
    // the primary screen's area.
    if (QScreen* screen = QGuiApplication::screenAt(point)) return screen->availableGeometry();
    return mainScreenVisibleFrame();
}

std::optional<QRect> AppShell::mainScreenVisibleFrame() const {
    if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry();
    return std::nullopt;
}

#include "AppShell.moc"
