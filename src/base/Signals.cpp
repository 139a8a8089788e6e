#include "base/Signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int pipeFds[2] = {-1, -1};
volatile std::sig_atomic_t requested = 0;

void forward(int signal) {
    // Only async-signal-safe work here: note the request and hand it to the event loop, leaving
    // errno as the interrupted code had it. Until a notifier reads the pipe the byte waits there.
    const int savedErrno = errno;
    requested = 1;
    const char byte = char(signal);
    [[maybe_unused]] const auto written = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}
} // namespace

namespace Signals {

void holdTerminationRequests() {
    if (pipeFds[0] >= 0) return;
    // Non-blocking, so a burst of signals can never stall the handler; not inherited by children.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pipeFds) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A request that came while a parent kept them blocked is delivered here, to the handler.
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
}

void onTerminationRequest(std::function<void(int)> handler) {
    holdTerminationRequests();
    if (pipeFds[0] < 0) return;
    auto* notifier =
        new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [handler] {
        char byte = 0;
        while (::read(pipeFds[0], &byte, 1) == 1)
            handler(int(byte));
    });
}

bool terminationRequested() {
    return requested != 0;
}

} // namespace Signals
