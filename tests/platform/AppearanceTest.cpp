/*
 * Tests where the dark or light look comes from: a property on a widget or its parents, the
 * desktop portal's setting, or the palette when no portal answers. A fake portal on a bus
 * connection of its own answers reads and signals changes, while the test turns the event loop
 * until the watching object has caught up. The session bus and the application palette are shared
 * by the whole process, so what a test registers or sets there is undone at its end.
 */
#include "desktop/Appearance.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Waits for something that comes over the bus; the limit only keeps a broken bus from hanging.
bool waitUntil(const std::function<bool()>& condition) {
    QDeadlineTimer limit(10000);
    while (!condition() && !limit.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return condition();
}

// The desktop portal's settings, answering for the colour scheme only.
class FakePortal final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit FakePortal(uint scheme) : scheme_(scheme) {}
    // The value is stored before the signal goes out, so a Read that follows the signal gives the
    // same answer.
    void change(uint scheme) {
        scheme_ = scheme;
        emit SettingChanged(QStringLiteral("org.freedesktop.appearance"),
                            QStringLiteral("color-scheme"), QDBusVariant(scheme));
    }

public slots:
    // The portal's Read wraps its value twice, a variant within a variant, and the fake has to do
    // the same to be unpacked alike. The scheme is 1 for dark, 2 for light and 0 for no
    // preference.
    QDBusVariant Read(const QString& group, const QString& key) {
        if (group == u"org.freedesktop.appearance" && key == u"color-scheme")
            return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_)));
        return QDBusVariant(QString());
    }

signals:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    uint scheme_;
};

// The button has no property at first and takes the window's dark through the panel, then the
// panel's light, then its own. A name that is neither dark nor light becomes other, which does not
// count as dark.
TEST(Appearance, AViewTakesItsOwnOrItsNearestParentsAppearance) {
    QWidget window;
    auto* panel = new QWidget(&window);
    auto* button = new QWidget(panel);
    window.setProperty(Appearance::property, QStringLiteral("dark"));
    EXPECT_EQ(Appearance::of(button), Appearance::Name::dark);
    panel->setProperty(Appearance::property, QStringLiteral("light"));
    EXPECT_EQ(Appearance::of(button), Appearance::Name::light);
    button->setProperty(Appearance::property, QStringLiteral("highContrast"));
    EXPECT_EQ(Appearance::of(button), Appearance::Name::other);
    EXPECT_FALSE(Appearance::isDark(button));
}

TEST(Appearance, ThePortalsColourSchemeDecidesAndItsChangesAreAnnounced) {
    // The portal answers on a connection of its own, as another process would.
    QDBusConnection portalBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fakeportal"));
    ASSERT_TRUE(portalBus.isConnected()) << "the tests run inside a private session bus";
    FakePortal portal(1);
    // The object is registered before the name, so a client that finds the service can reach its
    // settings at once.
    ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                         QDBusConnection::ExportAllSlots |
                                             QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    {
        Appearance appearance(QDBusConnection::sessionBus());
        int changes = 0;
        // Connected before the event loop turns, so the change to dark that the portal's first
        // answer brings is counted too.
        QObject::connect(&appearance, &Appearance::changed, [&changes] { ++changes; });
        ASSERT_TRUE(waitUntil([&] { return appearance.isDark(); }));
        EXPECT_EQ(changes, 1);

        portal.change(2);
        ASSERT_TRUE(waitUntil([&] { return !appearance.isDark(); }));
        EXPECT_EQ(changes, 2);
        // Neither an unchanged scheme nor "no preference" over a light palette is a change.
        portal.change(2);
        portal.change(0);
        // One sender's messages arrive in order. Once dark shows, the 2 and the 0 before it have
        // been handled, so a count of 3 proves that neither was announced.
        portal.change(1);
        ASSERT_TRUE(waitUntil([&] { return appearance.isDark(); }));
        EXPECT_EQ(changes, 3);
    }
    // The palette test needs the name gone, since a portal's preference would decide instead of
    // the palette.
    portalBus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fakeportal"));
}

TEST(Appearance, WithoutAPortalThePalettesWindowLightnessDecides) {
    Appearance appearance(QDBusConnection::sessionBus());
    const QPalette saved = QGuiApplication::palette();
    int changes = 0;
    QObject::connect(&appearance, &Appearance::changed, [&changes] { ++changes; });

    QPalette dark = saved;
    // A lightness of 40 out of 255 is well on the dark side.
    dark.setColor(QPalette::Window, QColor(40, 40, 40));
    QGuiApplication::setPalette(dark);
    QCoreApplication::processEvents();
    EXPECT_TRUE(appearance.isDark());
    EXPECT_EQ(changes, 1);

    // This counts as a second change only because the saved palette is a light one, which the test
    // takes for granted.
    QGuiApplication::setPalette(saved);
    QCoreApplication::processEvents();
    EXPECT_FALSE(appearance.isDark());
    EXPECT_EQ(changes, 2);
}

} // namespace

#include "AppearanceTest.moc"
