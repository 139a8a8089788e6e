#include "wall/WallHost.h"

#include "wall/MurvaleWallPrincipal.h"
#include "wall/MurvaleWallViewController.h"
#include "wall/SystemWallClock.h"
#include "wall/WallWindow.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace WallHost {

namespace {

const char usage[] = "usage: MurvaleWall [--root | --window-id <id> | --window | --preview]\n";

bool parseWindowId(const QString& text, unsigned long long* id) {
    bool ok = false;
    *id = text.toULongLong(&ok, 0); // XScreenSaver writes ids in hexadecimal, "0x..."
    return ok && *id != 0;
}

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// XScreenSaver ends a hack by a signal or by destroying its window: stop drawing and leave at
// once, without waiting for a render that may still be running.
[[noreturn]] void endNow(MurvaleWallView* view) {
    if (view) view->stopAnimation();
    std::fflush(stderr);
    ::_exit(0);
}

// Watches the X events of our child window: destroyed (its parent went) or moved elsewhere.
class ForeignWatch : public QAbstractNativeEventFilter {
public:
    ForeignWatch(quint32 child, quint32 parent, WallWindow& window, MurvaleWallView& view)
        : child_(child), parent_(parent), window_(window), view_(view) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* bytes = static_cast<const unsigned char*>(message);
        const int kind = bytes[0] & 0x7f;
        quint32 window = 0;
        std::memcpy(&window, bytes + 8, 4);
        if (kind == destroyNotify && (window == child_ || window == parent_)) endNow(&view_);
        if (kind == reparentNotify && window == child_) {
            quint32 newParent = 0;
            std::memcpy(&newParent, bytes + 12, 4);
            window_.setAttached(newParent == parent_);
        }
        return false;
    }

private:
    static constexpr int destroyNotify = 17;
    static constexpr int reparentNotify = 21;
    quint32 child_;
    quint32 parent_;
    WallWindow& window_;
    MurvaleWallView& view_;
};

// The size of a foreign window now, or an empty size when it is gone. Qt reads a foreign
// window's geometry once, when it wraps it, so each look wraps it afresh.
QSize foreignSize(unsigned long long id) {
    std::unique_ptr<QWindow> probe(QWindow::fromWinId(WId(id)));
    return probe ? probe->geometry().size() : QSize();
}

} // namespace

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
            if (i + 1 >= arguments.size() ||
                !parseWindowId(arguments.at(i + 1), &options.windowId)) {
                options.error = QStringLiteral("--window-id needs a window id");
                return options;
            }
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
    const Options options =
        parse(app.arguments().mid(1), qgetenv("XSCREENSAVER_WINDOW"));
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "MurvaleWall: %s\n%s", qPrintable(options.error), usage);
        return 2;
    }

    MurvaleWallPrincipal principal;
    MurvaleWallViewController controller({}, options.preview);
    MurvaleWallView& view = controller.loadView();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        view.setMainScreenScale(screen->devicePixelRatio());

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

    std::unique_ptr<WallTimer> sizePoll;
    std::unique_ptr<QWindow> foreign;
    std::unique_ptr<WallWindow> window;
    std::unique_ptr<ForeignWatch> watch;

    if (options.mode == Options::Mode::foreignWindow) {
        foreign.reset(QWindow::fromWinId(WId(options.windowId)));
        const QSize size = foreign ? foreign->geometry().size() : QSize();
        if (size.isEmpty()) {
            std::fprintf(stderr, "MurvaleWall: no window 0x%llx to draw into\n",
                         options.windowId);
            return 1;
        }
        window = std::make_unique<WallWindow>(view, foreign.get());
        window->setGeometry(QRect(QPoint(0, 0), size));
        const unsigned long long parentId = options.windowId;
        WallWindow* raw = window.get();
        // Follows the parent's size while the wall is on screen; idle otherwise.
        window->onExposedChanged = [&sizePoll, raw, parentId, &view](bool exposed) {
            if (!exposed) {
                sizePoll.reset();
                return;
            }
            auto follow = [raw, parentId, &view] {
                const QSize now = foreignSize(parentId);
                if (now.isEmpty()) endNow(&view);
                if (now != raw->size()) raw->resize(now);
            };
            follow();
            sizePoll = SystemWallClock::shared().repeat(1.0, follow);
        };
        window->show();
        watch = std::make_unique<ForeignWatch>(quint32(window->winId()), quint32(parentId),
                                               *window, view);
        app.installNativeEventFilter(watch.get());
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
    if (watch) app.removeNativeEventFilter(watch.get());
    window->onExposedChanged = nullptr;
    sizePoll.reset();
    return status;
}

} // namespace WallHost
