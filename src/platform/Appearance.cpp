/*
 * Answers whether the desktop is dark, from the portal's colour scheme when it states one and from
 * the application's palette otherwise. The constructor subscribes to the portal and asks for the
 * current value; both replies go through setScheme(), while palette changes arrive through the
 * event filter. All of them end in recheck(), which emits changed() only when the answer flips.
 * of() settles it for a single view, whose own property or an ancestor's comes before the shared
 * answer.
 */
#include "desktop/Appearance.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString schemeKey = QStringLiteral("color-scheme");

// The portal wraps its value once (SettingChanged) or twice (Read).
int schemeOf(QVariant value) {
    // Unwraps to any depth, so both forms end at the same plain number.
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) {
        value = qvariant_cast<QDBusVariant>(value).variant();
    }
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    // -1 stands for a value that is no number; isDark() then falls back on the palette.
    return ok ? int(scheme) : -1;
}

} // namespace

Appearance& Appearance::shared() {
    static Appearance* instance = new Appearance(QDBusConnection::sessionBus());
    return *instance;
}

Appearance::Appearance(const QDBusConnection& bus) {
    QDBusConnection connection(bus);
    if (connection.isConnected()) {
        // QtDBus cannot match a QDBusVariant parameter here: the slot takes the message.
        connection.connect(portalService, portalPath, settingsInterface,
                           QStringLiteral("SettingChanged"), this,
                           SLOT(settingChanged(QDBusMessage)));
        // Sent after subscribing, so a change made while the answer is on its way is still
        // signalled.
        QDBusMessage read = QDBusMessage::createMethodCall(
            portalService, portalPath, settingsInterface, QStringLiteral("Read"));
        read << appearanceGroup << schemeKey;
        // Asked once without blocking: the palette decides until the answer comes.
        auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(read, 2000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* call) {
                    const QDBusPendingReply<QDBusVariant> reply = *call;
                    // An error, or no answer within 2000 ms, leaves scheme_ as it was.
                    if (reply.isValid()) setScheme(schemeOf(QVariant::fromValue(reply.value())));
                    call->deleteLater();
                });
    }
    // The filter is installed only here, so the first call of shared() has to come after the
    // application object exists for palette changes to be noticed.
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
    lastDark_ = isDark();
}

bool Appearance::isDark() const {
    if (scheme_ == 1) return true;
    if (scheme_ == 2) return false;
    // There is no palette to ask without a QGuiApplication; the answer is then light.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    // Lightness runs from 0 to 255: a window colour of #323232 gives 50 and is dark, #f0f0f0 gives
    // 240 and is light.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

Appearance::Name Appearance::of(const QObject* view) {
    // The nearest object with the property wins, even if its text is neither name: that gives
    // `other` and ends the search. A null view goes straight to the shared answer.
    for (const QObject* at = view; at; at = at->parent()) {
        const QVariant own = at->property(property);
        if (!own.isValid()) continue;
        const QString name = own.toString();
        if (name == u"dark") return Name::dark;
        if (name == u"light") return Name::light;
        return Name::other;
    }
    return shared().isDark() ? Name::dark : Name::light;
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
    // A filter on the application sees the events of other objects too; only the one sent to the
    // application itself counts.
    if (watched == QCoreApplication::instance() &&
        event->type() == QEvent::ApplicationPaletteChange) {
        recheck();
    }
    return false;
}

void Appearance::settingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // The signal carries group, key and value, and is sent for other settings as well.
    if (arguments.size() == 3 && arguments[0].toString() == appearanceGroup &&
        arguments[1].toString() == schemeKey) {
        setScheme(schemeOf(arguments[2]));
    }
}

void Appearance::setScheme(int scheme) {
    scheme_ = scheme;
    recheck();
}

void Appearance::recheck() {
    const bool dark = isDark();
    // With scheme 1 in force a new palette changes nothing, so no signal goes out.
    if (dark == lastDark_) return;
    // Stored before emitting, so a slot that leads back here does not emit a second time.
    lastDark_ = dark;
    emit changed();
}
