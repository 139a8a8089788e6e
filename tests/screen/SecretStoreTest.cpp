#include "IsolatedBus.h"

#include "screen/ScreenService.h"

#include "core/AppSettings.h"
#include "secrets/SecretStore.h"
#include "support/FakeCoverDisplay.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"
#include "support/avahi/FakeServiceBrowser.h"
#include "support/desktop/FakeDisplayState.h"

#include <gtest/gtest.h>

namespace {

const QString service = QStringLiteral("murvale.screen-token");

// libsecret keeps the session bus it first met for the life of the process, so every test here
// talks to one bus of the suite's own, where the Secret Service runs only when a test starts it.
class RealSecretStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus = new IsolatedBus;
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
    }
    static void TearDownTestSuite() {
        // As the program's way out does: no libsecret call is left running while the process ends.
        SecretStore::endCalls(1);
        delete bus;
        bus = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(bus->address().isEmpty()) << bus->error().toStdString();
        clock = VirtualClock::install();
    }
    void TearDown() override {
        clock->settle();
        VirtualClock::uninstall();
    }

    static IsolatedBus* bus;
    std::shared_ptr<VirtualClock> clock;
};
IsolatedBus* RealSecretStore::bus = nullptr;

} // namespace

TEST_F(RealSecretStore, WithoutTheServiceCallsFailAndAreNotRetriedForThirtySeconds) {
    SecretStore store;
    for (int round = 0; round < 2; ++round) {
        auto found = store.lookup(service, {});
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().domain, "SecretStore");
        EXPECT_EQ(found.error().code, SecretStore::Unavailable);
        EXPECT_FALSE(store.store(service, {}, QStringLiteral("tok-1")).ok());
        EXPECT_FALSE(store.remove(service, {}).ok());
    }
    auto stored = store.store(service, {}, QStringLiteral("tok-secret"));
    ASSERT_FALSE(stored.ok());
    EXPECT_FALSE(stored.error().message.contains(QStringLiteral("tok-secret")));

    // The service appears: the store does not ask again until its memory has run out.
    KeyringDaemon keyring(*bus);
    ASSERT_TRUE(keyring.ready()) << keyring.error().toStdString();
    clock->advance(SecretStore::unavailableSeconds - 1);
    EXPECT_FALSE(store.lookup(service, {}).ok());
    clock->advance(2);
    auto now = store.lookup(service, {});
    ASSERT_TRUE(now.ok()) << now.error().message.toStdString();
    EXPECT_FALSE(now.value().has_value());
}

TEST_F(RealSecretStore, SecretsRoundTripThroughGnomeKeyring) {
    KeyringDaemon keyring(*bus);
    ASSERT_TRUE(keyring.ready()) << keyring.error().toStdString();
    SecretStore store;
    auto first = store.store(service, {}, QStringLiteral("first-token"));
    ASSERT_TRUE(first.ok()) << first.error().message.toStdString();
    ASSERT_TRUE(store.store(service, QStringLiteral("other"), QStringLiteral("elsewhere")).ok());
    ASSERT_TRUE(store.store(service, {}, QStringLiteral("second-token \u00e9")).ok());

    auto found = store.lookup(service, {});
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value(), QStringLiteral("second-token \u00e9"));
    EXPECT_EQ(store.lookup(service, QStringLiteral("other")).value(), QStringLiteral("elsewhere"));

    ASSERT_TRUE(store.remove(service, {}).ok());
    EXPECT_FALSE(store.lookup(service, {}).value().has_value());
    EXPECT_TRUE(store.remove(service, {}).ok());
    EXPECT_EQ(store.lookup(service, QStringLiteral("other")).value(), QStringLiteral("elsewhere"));
}

TEST_F(RealSecretStore, PairingWithoutTheServiceSaysTheTokenWasNotSaved) {
    TempHome home;
    FakeCoverDisplay device;
    FakeServiceBrowsers browsers;
    AppSettings().setScreenHost(device.hostAndPort());
    auto store = std::make_shared<SecretStore>();
    auto service = ScreenService::create({store, std::make_shared<FakeDisplayState>(),
                                          browsers.factory(), std::make_shared<AppSettings>()});
    QString message;
    bool ok = true;
    service->pair(QStringLiteral("1234"), [&](bool success, const QString& text) {
        ok = success;
        message = text;
    });
    // The store's calls wait on the bus, outside: settling alone does not wait for them.
    EXPECT_TRUE(waitForOutside([&] {
        clock->settle();
        return !message.isEmpty();
    }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.toStdString(),
              "配对成功但令牌保存失败，请确认系统密钥环（Secret Service）可用后重新配对");
    EXPECT_TRUE(device.paired());
    EXPECT_FALSE(service->isPaired());
    service.reset();
    clock->settle();
}
