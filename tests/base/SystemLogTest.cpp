/*
 * Checks that a log line reaches standard error when that is a terminal and stays away when it is
 * a pipe. Standard error is swapped for a pseudo-terminal or pipe within a scope, and the other
 * end is read afterwards.
 */
#include "base/SystemLog.h"

#include <QByteArray>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

namespace {

// Points standard error at `fd` for the life of the object.
class RedirectedStderr {
public:
    explicit RedirectedStderr(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
    ~RedirectedStderr() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

QByteArray drain(int fd) {
    // Without this the last read would block, since the terminal's other end is still open; now it
    // fails once nothing is left, ending the loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    QByteArray out;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    return out;
}

} // namespace

TEST(SystemLog, TerminalSeesEachLineAndAPipeDoesNot) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        RedirectedStderr terminal(slave);
        SystemLog::info(QStringLiteral("[状态] 100% %s %@ done"));
    }
    const QByteArray shown = drain(master);
    close(slave);
    close(master);
    EXPECT_TRUE(shown.contains(" Murvale[" + QByteArray::number(qint64(getpid())) + "] "))
        << shown.toStdString();
    // The percent sequences must come out literally. The terminal turns the newline into "\r\n".
    EXPECT_TRUE(shown.endsWith(QStringLiteral("] [状态] 100% %s %@ done").toUtf8() + "\r\n"))
        << shown.toStdString();

    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    {
        RedirectedStderr piped(pipeEnds[1]);
        SystemLog::info(QStringLiteral("not for a pipe"));
    }
    close(pipeEnds[1]);
    EXPECT_TRUE(drain(pipeEnds[0]).isEmpty());
    close(pipeEnds[0]);
}
