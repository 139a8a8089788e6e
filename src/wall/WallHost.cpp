/*
 * Turns the command line into a window mode, builds the view and runs the event loop until
 * something ends it. parse() settles the mode without touching the display; run() then creates the
 * controller and its view, the signal channel, and a WallWindow that is either top level or a
 * child of the window XScreenSaver named. SIGTERM, SIGINT and the destruction of a watched X11
 * window all end in endNow(), while a normal end of the event loop returns through run().
 */
#include "wall/WallHost.h"

#include "wall/MurvaleWallPrincipal.h"
#include "wall/MurvaleWallViewController.h"
#include "wall/WallWindow.h"
#include "wall/X11ParentWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace WallHost {

namespace {

const char usage[] = "usage: MurvaleWall [--root | --window-id <id> | --window | --preview]\n";

// Base 0 takes the number base from the prefix, so "0x1c00007" and "29360135" give the same id.
// Empty or malformed text gives false, and so does 0, which names no window in X11. `*id` is
// overwritten even then.
bool parseWindowId(const QString& text, unsigned long long* id) {
    bool ok = false;
    *id = text.toULongLong(&ok, 0); // XScreenSaver writes ids in hexadecimal, "0x..."
    return ok && *id != 0;
}

// onSignal() writes to index 1 and the notifier in run() watches index 0. It is global because a
// signal handler is given no context.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed. It just
// wakes the event loop, and endNow() then runs as ordinary code.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// XScreenSaver ends a hack by a signal or by destroying its window: stop drawing and leave at
// once, without waiting for a render that may still be running.
[[noreturn]] void endNow(MurvaleWallView* view) {
    if (view) view->stopAnimation();
    // _exit() neither flushes stdio buffers nor runs exit handlers or static destructors, so
    // pending output has to be pushed out here.
    std::fflush(stderr);
    ::_exit(0);
}

} // namespace

// Arguments are read left to right: a later mode option replaces an earlier one, while `preview`
// stays set once given. The first unusable argument stops the scan with `error` filled. An empty
// list keeps the defaults, full screen without preview.
Options parse(const QStringList& arguments, const QByteArray& saverWindow) {
    Options options;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == u"--root" || argument == u"-root") {
            options.mode = Options::Mode::foreignWindow;
            // Without a window named by XScreenSaver the whole screen is the nearest thing.
            if (!parseWindowId(QString::fromLatin1(saverWindow), &options.windowId))
                options.mode = Options::Mode::fullScreen;
        } else if (argument == u"--window-id" || argument == u"-window-id") {
            // The bounds test has to come first, since at() must not be called past the end of the
            // list.
            if (i + 1 >= arguments.size() ||
                !parseWindowId(arguments.at(i + 1), &options.windowId)) {
                options.error = QStringLiteral("--window-id needs a window id");
                return options;
            }
            // Steps over the id, which would otherwise be read as an unknown argument in the next
            // round.
            ++i;
            options.mode = Options::Mode::foreignWindow;
        } else if (argument == u"--window" || argument == u"-window") {
            options.mode = Options::Mode::window;
        } else if (argument == u"--preview" || argument == u"-preview") {
            options.mode = Options::Mode::window;
            options.preview = true;
        } else {
            options.error = QStringLiteral("unknown argument ") + argument;
            return options;
        }
    }
    return options;
}

int run(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // Read from `app` rather than argv, after QGuiApplication has taken out the options meant for
    // Qt itself.
    const Options options = parse(app.arguments().mid(1), qgetenv("XSCREENSAVER_WINDOW"));
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "MurvaleWall: %s\n%s", qPrintable(options.error), usage);
        return 2;
    }

    MurvaleWallPrincipal principal;
    MurvaleWallViewController controller({}, options.preview);
    MurvaleWallView& view = controller.loadView();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        view.setMainScreenScale(screen->devicePixelRatio());

    // The pair must exist before the handlers below are installed, because a signal can arrive at
    // once and onSignal() writes to it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("MurvaleWall: socketpair");
        return 1;
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&view] { endNow(&view); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Destroyed in reverse order: `window` goes before `foreign`, its QWindow parent, which would
    // otherwise delete the child that `window` still owns.
    std::unique_ptr<X11ParentWindow> parent;
    std::unique_ptr<QWindow> foreign;
    std::unique_ptr<WallWindow> window;

    if (options.mode == Options::Mode::foreignWindow) {
        parent = X11ParentWindow::open(quint32(options.windowId));
        if (parent) foreign.reset(QWindow::fromWinId(WId(options.windowId)));
        // `!foreign` also covers a null `parent`, so size() is not called on one.
        if (!foreign || parent->size().isEmpty()) {
            std::fprintf(stderr, "MurvaleWall: no X11 window 0x%llx to draw into\n",
                         options.windowId);
            return 1;
        }
        window = std::make_unique<WallWindow>(view, foreign.get());
        window->setGeometry(QRect(QPoint(0, 0), parent->size()));
        WallWindow* raw = window.get();
        parent->onResized = [raw](QSize size) { raw->resize(size); };
        parent->onDestroyed = [&view] { endNow(&view); };
        parent->onReparented = [raw](bool attached) { raw->setAttached(attached); };
        window->show();
        parent->watchChild(quint32(window->winId()));
    } else {
        window = std::make_unique<WallWindow>(view);
        if (options.mode == Options::Mode::window) {
            window->resize(1280, 720);
            window->show();
        } else {
            window->showFullScreen();
        }
    }

    const int status = app.exec();
    // Removes the native event filter while the window and view its callbacks point to still
    // exist.
    parent.reset();
    return status;
}

} // namespace WallHost
