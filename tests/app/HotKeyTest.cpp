/*
 * Checks how GlobalHotKey drives its backend: the handler is installed once and kept, while the
 * key is registered and removed on demand. A failed step is logged with its status and tried again
 * by the next registerHotKey(). Two tests use a fake backend that records calls and returns preset
 * status codes; the last one uses the X11 backend without a connection.
 */
#include "app/GlobalHotKey.h"
#include "core/Log.h"
#include "support/CallLog.h"
#include "support/TempHome.h"
#include "support/x11/FakeHotKeyBackend.h"
#include "x11/X11HotKeys.h"

namespace {

class HotKeyTest : public TempHomeTest {
protected:
    QStringList logged() {
        // Flushed first, so that lines still pending are in the log before it is read.
        Log::flush();
        return home.systemLog();
    }

    // The order matters: backend is built from log and hotKey from backend, and destruction runs
    // the other way round.
    CallLog log;
    FakeHotKeyBackend backend{log};
    GlobalHotKey hotKey{backend};
};

TEST_F(HotKeyTest, RegistersOnceInstallsTheHandlerOnceAndConsumesEveryPress) {
    int presses = 0;
    EXPECT_TRUE(backend.press() == false) << "no handler before the first registration";
    hotKey.unregisterHotKey();
    EXPECT_TRUE(log.calls().isEmpty()) << "nothing to remove";

    hotKey.registerHotKey();
    hotKey.registerHotKey();
    hotKey.unregisterHotKey();
    hotKey.registerHotKey();
    // The second registerHotKey() leaves no entry because the key is already held. After the
    // removal only the registration is repeated; the handler stays installed.
    EXPECT_EQ(log.calls(), (QStringList{QStringLiteral("HotKeyBackend.installHandler"),
                                        QStringLiteral("HotKeyBackend.registerHotKey"),
                                        QStringLiteral("HotKeyBackend.unregisterHotKey"),
                                        QStringLiteral("HotKeyBackend.registerHotKey")}));
    EXPECT_TRUE(hotKey.isRegistered());

    EXPECT_TRUE(backend.press()) << "consumed without a listener";
    hotKey.onPress = [&presses] { ++presses; };
    EXPECT_TRUE(backend.press());
    EXPECT_EQ(presses, 1);
    EXPECT_TRUE(logged().isEmpty());
}

TEST_F(HotKeyTest, FailuresAreLoggedWithTheirStatusAndALaterRegistrationTriesAgain) {
    backend.installStatus = -1;
    hotKey.registerHotKey();
    EXPECT_FALSE(hotKey.handlerInstalled());
    backend.installStatus = 0;
    backend.registerStatus = 10;
    hotKey.registerHotKey();
    EXPECT_TRUE(hotKey.handlerInstalled());
    EXPECT_FALSE(hotKey.isRegistered());
    backend.registerStatus = 0;
    hotKey.registerHotKey();
    EXPECT_TRUE(hotKey.isRegistered());
    // Three attempts but two installs: the first failed with -1, the second succeeded, and the
    // third found the handler in place and just registered the key.
    EXPECT_EQ(log.count(QStringLiteral("HotKeyBackend.installHandler")), 2);
    // One line for each failed step; the successful third attempt adds none.
    EXPECT_EQ(
        logged(),
        (QStringList{QStringLiteral("[快捷键] 事件处理器安装失败（状态码 -1），快捷键不可用"),
                     QStringLiteral(
                         "[快捷键] Ctrl+Alt+Super+A 注册失败（状态码 10），可能被其他应用占用")}));
}

TEST_F(HotKeyTest, WithoutX11TheHotKeyIsUnavailable) {
    // The tests run on the offscreen platform, which has no X11 connection.
    X11HotKeys backend;
    GlobalHotKey x11(backend);
    x11.registerHotKey();
    EXPECT_FALSE(x11.isRegistered());
    EXPECT_EQ(logged(), QStringList{QStringLiteral(
                            "[快捷键] 事件处理器安装失败（状态码 -1），快捷键不可用")});
}

} // namespace
