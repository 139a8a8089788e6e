#include "app/AppComposition.h"
#include "app/AppDelegate.h"
#include "app/IAppShell.h"
#include "base/Signals.h"
#include "core/AppPaths.h"
#include "desktop/QtTranslations.h"
#include "desktop/RunningApps.h"
#include "net/SingleInstance.h"

#include <QApplication>

#include <xcb/xcb.h>

#include <cstdio>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

const QByteArray reopenMessage = "re-open";
// How long a second start waits for the running instance to take its request.
constexpr double handOverLimit = 5.0;

// Another Murvale runs: ask it to show itself, and end.
int handOverReopen(QApplication& app, const QString& path) {
    bool delivered = false;
    SingleInstance::send(path, reopenMessage, handOverLimit, [&delivered](bool ok) {
        delivered = ok;
        QCoreApplication::exit(ok ? 0 : 1);
    });
    const int status = app.exec();
    if (!delivered && !Signals::terminationRequested())
        std::fputs("Murvale 已在运行，但没有回应这次打开\n", stderr);
    return status;
}

// Whether a desktop to show windows on can be reached. Qt aborts without one; this says why in
// one line instead.
bool desktopReachable() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const QByteArray display = qgetenv("DISPLAY");
    const bool wayland = !qgetenv("WAYLAND_DISPLAY").isEmpty();
    if (!platform.isEmpty() && !platform.startsWith("xcb")) return true;
    if (platform.isEmpty() && wayland) return true;
    if (display.isEmpty()) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

} // namespace

int main(int argc, char* argv[]) {
    // Before anything else: a quit asked for while the program starts waits until it can act.
    Signals::holdTerminationRequests();
#ifdef __GLIBC__
    // Covers are decoded into buffers of several megabytes on worker threads. glibc would raise
    // its mapping threshold after the first one is freed and keep the later ones in the
    // threads' heaps, where a long session's track changes leave them scattered; a fixed
    // threshold maps each such buffer on its own and gives it back when freed.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
#endif
    if (!desktopReachable()) {
        std::fputs("Murvale 需要图形桌面：连不上显示（DISPLAY / WAYLAND_DISPLAY）\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Murvale"));
    QApplication::setOrganizationName(QStringLiteral("Murvale"));
    QApplication::setApplicationVersion(QStringLiteral(MURVALE_VERSION));
    // Qt's own dialogs and buttons speak the program's language; without the system's
    // translations they stay in English.
    QtTranslations::install();
    // A menu-bar companion: closing a window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Acted on once the event loop runs, whenever the request came.
    Signals::onTerminationRequest([](int) { QCoreApplication::quit(); });

    const QString instancePath = SingleInstance::defaultPath();
    SingleInstance instance(instancePath);
    switch (instance.claim()) {
    case SingleInstance::Claim::heldByAnother:
        return handOverReopen(app, instancePath);
    case SingleInstance::Claim::unavailable:
        std::fputs("Murvale 无法建立单实例通道，再次打开不会唤起这个实例\n", stderr);
        break;
    case SingleInstance::Claim::claimed:
        break;
    }

    // The services read their stores when they are made: an old data folder must be moved in
    // first, or a service would start empty and its first save would replace the moved file.
    AppPaths::ensureDirs();
    // Player names are read from memory wherever they are shown; following the bus starts first.
    RunningApps::startFollowing();
    // Never destroyed: queued work may still reach a service while the process exits.
    auto* composition = new AppComposition();
    const AppServices services = composition->services();
    services.shell.setActivationPolicy(IAppShell::ActivationPolicy::accessory);
    const std::shared_ptr<AppDelegate> delegate = AppDelegate::create(services);

    instance.onMessage = [weak = std::weak_ptr(delegate)](const QByteArray& message) {
        if (message != reopenMessage) return;
        if (auto self = weak.lock()) self->applicationShouldHandleReopen(false);
    };

    // Launching finishes inside the event loop, as the platform's own launch does; a quit asked
    // for before then ends the program without starting what the launch starts.
    MainQueue::async([weak = std::weak_ptr(delegate)] {
        if (Signals::terminationRequested()) return;
        if (auto self = weak.lock()) self->applicationDidFinishLaunching();
    });
    const int status = app.exec();
    composition->shutdown(*delegate, instance);
    return status;
}
