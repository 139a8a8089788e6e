/*
 * Runs the program as a child process and talks to it only from outside: through its log file,
 * loopback HTTP, /proc and signals. start() launches it, the log then tells which port the
 * settings page listens on, and get() and post() both go through request(), which needs that port
 * and the token file in the support folder. PrivateSessionBus runs a dbus-daemon in the same way
 * and hands back its address.
 */
#include "support/app/ProgramUnderTest.h"

#include "support/RealTimeWait.h"
#include "support/TempHome.h"

#include "core/AppPaths.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>

#include <signal.h>

#include <algorithm>

ProgramUnderTest::~ProgramUnderTest() {
    if (running()) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool ProgramUnderTest::start(const QProcessEnvironment& environment) {
    process_.setProgram(QStringLiteral(MURVALE_PROGRAM));
    process_.setProcessEnvironment(environment);
    // Standard error shows up in the test's own output, while standard output is discarded and so
    // never piles up in QProcess.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    // A port from an earlier start is forgotten, so request() looks it up in the log again.
    port_ = 0;
    sinceStart_.start();
    process_.start();
    return process_.waitForStarted(10000);
}

QString ProgramUnderTest::appLog() {
    return QString::fromUtf8(readFile(AppPaths::logFile()));
}

quint16 ProgramUnderTest::loggedSettingsPort() {
    // The log can hold several starts, so the last match counts: after ports 5001 and then 5002
    // the result is 5002.
    static const QRegularExpression started(QStringLiteral("设置页服务已启动：端口 (\\d+)"));
    QRegularExpressionMatch last;
    for (auto it = started.globalMatch(appLog()); it.hasNext();)
        last = it.next();
    return last.hasMatch() ? quint16(last.captured(1).toUInt()) : 0;
}

bool ProgramUnderTest::waitForSettingsPage(int limitMs) {
    if (!waitForRealTime([] { return loggedSettingsPort() != 0; }, limitMs)) return false;
    port_ = loggedSettingsPort();
    return true;
}

QByteArray ProgramUnderTest::get(const QByteArray& path, int limitMs) {
    return request("GET", path, {}, limitMs);
}

QByteArray ProgramUnderTest::post(const QByteArray& path, const QByteArray& body, int limitMs) {
    return request("POST", path, body, limitMs);
}

QByteArray ProgramUnderTest::request(const QByteArray& method, const QByteArray& path,
                                     const QByteArray& body, int limitMs) {
    if (!port_) port_ = loggedSettingsPort();
    if (!port_) return {};
    // The token is read anew for every request, and trimmed because a line break in it would end
    // the X-Token header early.
    const QByteArray token =
        readFile(AppPaths::supportDir() + QStringLiteral("/settings_token.txt")).trimmed();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port_);
    if (!socket.waitForConnected(limitMs)) return {};
    socket.write(method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port_) +
                 "\r\nX-Token: " + token +
                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QElapsedTimer elapsed;
    elapsed.start();
    QByteArray reply;
    // Reads until the server closes the connection or the limit passes; Content-Length of the
    // reply is not looked at. Connecting has already had a limit of its own.
    while (socket.state() == QAbstractSocket::ConnectedState && elapsed.elapsed() < limitMs) {
        socket.waitForReadyRead(int(std::max<qint64>(1, limitMs - elapsed.elapsed())));
        reply += socket.readAll();
    }
    // Picks up bytes that arrived together with the disconnect.
    reply += socket.readAll();
    const qsizetype bodyStart = reply.indexOf("\r\n\r\n");
    // The four skipped characters are the blank line that ends the headers.
    return bodyStart < 0 ? QByteArray() : reply.mid(bodyStart + 4);
}

qint64 ProgramUnderTest::terminate(int limitMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    ::kill(pid_t(pid()), SIGTERM);
    if (!process_.waitForFinished(limitMs)) return -1;
    return elapsed.elapsed();
}

qint64 ProgramUnderTest::residentKB(qint64 pid) {
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    // A line "VmRSS:   51200 kB" gives 51200; without such a line the capture is empty and the
    // result is 0.
    return rss.match(QString::fromLatin1(status)).captured(1).toLongLong();
}

PrivateSessionBus::~PrivateSessionBus() {
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
}

QString PrivateSessionBus::start() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) return {};
    // With --nofork the daemon stays this QProcess's child, so the destructor's kill reaches it;
    // descriptor 1 puts the address on the output read below.
    daemon_.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                            QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted()) return {};
    if (!waitForRealTime([&] { return daemon_.canReadLine() || daemon_.waitForReadyRead(50); }))
        return {};
    return QString::fromUtf8(daemon_.readLine()).trimmed();
}
