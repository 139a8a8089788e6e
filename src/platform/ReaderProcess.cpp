/*
 * Runs a child process and passes its standard output on, piece by piece, from a detached thread.
 * The thread polls the output pipe together with a wake pipe until the output ends or stop()
 * writes to the latter, then closes the descriptors and waits for the child. stop() does not wait:
 * it wakes the reader, sends SIGTERM and leaves a delayed SIGKILL behind. The mutex orders closing
 * and reaping against those signals and writes.
 */
#include "base/ReaderProcess.h"

#include "base/Dispatch.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
constexpr qsizetype chunkBytes = 64 * 1024;
constexpr double killAfterSeconds = 2.0;
} // namespace

// Shared by the owner, the reader thread and the delayed kill, so it lives until the last of them
// is done, possibly after the ReaderProcess is gone.
struct ReaderProcess::State {
    std::mutex mutex;
    pid_t pid = -1;
    int readFd = -1;
    // Written once to wake the reader for stop().
    int wakeRead = -1;
    int wakeWrite = -1;
    std::atomic<bool> stopped{false};
    // The reader has closed the descriptors.
    bool readerDone = false;
    // The child has ended; from then on its pid may belong to another process.
    bool ended = false;
    // Called on the reader thread without the mutex, so it may call stop(). A call already under
    // way can outlast stop(), which does not wait for it.
    std::function<void(const QByteArray&)> onOutput;

    void read() {
        pollfd fds[2] = {{readFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        QByteArray chunk(chunkBytes, Qt::Uninitialized);
        while (!stopped) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Looked at before the output, so a stop wins over data still in the pipe.
            if (fds[1].revents) break;
            if (!fds[0].revents) continue;
            const ssize_t got = ::read(readFd, chunk.data(), size_t(chunk.size()));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            // Pieces end wherever a read did, not at line ends: 150000 bytes take at least three
            // calls, as one holds up to 65536.
            if (!stopped) onOutput(QByteArray(chunk.constData(), qsizetype(got)));
        }
        {
            // Under the mutex, so that stop() cannot write to a descriptor number that has been
            // closed and perhaps reused.
            std::lock_guard lock(mutex);
            ::close(readFd);
            ::close(wakeRead);
            ::close(wakeWrite);
            readerDone = true;
        }
        // Wait without reaping first, so that a kill never reaches a reused pid.
        siginfo_t info;
        while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        // Marking the end and reaping share one lock: whoever sees `ended` false under the mutex
        // still has a pid that belongs to this child.
        std::lock_guard lock(mutex);
        ended = true;
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

ReaderProcess::ReaderProcess(const QString& program, const QStringList& arguments)
    : program_(program), arguments_(arguments) {}

ReaderProcess::~ReaderProcess() {
    stop();
}

bool ReaderProcess::start(std::function<void(const QByteArray&)> onOutput, QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    // Once a start has succeeded the object cannot be started again, even after the child ended; a
    // failed start leaves `state_` empty and may be repeated.
    if (state_) return fail(QStringLiteral("already started"));
    if (program_.isEmpty()) return fail(QStringLiteral("no program"));
    int out[2], wake[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        const int saved = errno;
        ::close(out[0]);
        ::close(out[1]);
        return fail(QString::fromLocal8Bit(std::strerror(saved)));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate lacks the close-on-exec flag, so it alone survives into the program. The
    // parent closes its own out[1] after the spawn, or the reader would never see the end of the
    // output.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with ordinary signal handling whatever this thread blocks or ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray program = program_.toLocal8Bit();
    std::vector<QByteArray> args;
    args.push_back(program);
    for (const QString& argument : arguments_)
        args.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    // The pointers lead into the arrays in `args`, which must stay unchanged until the spawn.
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn does not search PATH, and it returns its error number instead of setting errno.
    const int spawned =
        ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(wake[0]);
        ::close(wake[1]);
        return fail(QString::fromLocal8Bit(std::strerror(spawned)));
    }

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->readFd = out[0];
    state->wakeRead = wake[0];
    state->wakeWrite = wake[1];
    state->onOutput = std::move(onOutput);
    state_ = state;
    std::thread([state] { state->read(); }).detach();
    return true;
}

bool ReaderProcess::isRunning() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->ended;
}

qint64 ReaderProcess::processId() const {
    return state_ ? qint64(state_->pid) : 0;
}

void ReaderProcess::stop() {
    const std::shared_ptr<State> state = state_;
    // The exchange lets only the first call through, so the destructor's stop() after an explicit
    // one does nothing.
    if (!state || state->stopped.exchange(true)) return;
    std::lock_guard lock(state->mutex);
    if (!state->readerDone) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(state->wakeWrite, &byte, 1);
    }
    if (state->ended) return;
    ::kill(state->pid, SIGTERM);
    GlobalQueue::after(QoS::Utility, killAfterSeconds, [state] {
        std::lock_guard lock(state->mutex);
        if (!state->ended) ::kill(state->pid, SIGKILL);
    });
}
