/*
 * Runs the settings server for the tests and speaks HTTP to it as a plain socket client. SetUp
 * installs the virtual clock, start() builds the server from the fakes and waits for its port, and
 * request() composes the bytes that exchange() sends and whose answer it collects. The server and
 * the test share the main thread, so waiting here means running its event loop or settling the
 * clock, never just blocking. The HttpExchange methods parse the raw answer on demand.
 */
#include "SettingsServerFixture.h"

#include "core/AppPaths.h"
#include "core/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <chrono>

// "HTTP/1.1 200 OK" gives 200. A connection closed without a reply gives 0, as does a code that is
// not a number.
int HttpExchange::status() const {
    const QList<QByteArray> parts = statusLine().split(' ');
    return parts.size() >= 2 ? parts.at(1).toInt() : 0;
}

QByteArray HttpExchange::statusLine() const {
    const qsizetype end = raw.indexOf("\r\n");
    return end < 0 ? QByteArray() : raw.left(end);
}

QByteArray HttpExchange::header(const QByteArray& name) const {
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0) return {};
    const QList<QByteArray> lines = raw.left(end).split('\n');
    // Starts at 1 to skip the status line. Splitting at '\n' leaves a '\r' that trimmed() removes,
    // and only the first colon separates, so a value may contain more of them. The first match
    // wins.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArray HttpExchange::body() const {
    const qsizetype end = raw.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : raw.mid(end + 4);
}

// Invalid JSON or a top-level array yields an empty object, so comparisons fail instead of
// crashing.
QJsonObject HttpExchange::json() const {
    return QJsonDocument::fromJson(body()).object();
}

void SettingsServerTest::SetUp() {
    // Has to come before the server is created, so that it runs on virtual time from the start.
    clock = VirtualClock::install();
    legacyAgent = home.configHome() + QStringLiteral("/autostart/corvelander.desktop");
    clearCovers = [](std::function<void()> done) {
        QDir(AppPaths::coversDir()).removeRecursively();
        if (done) done();
    };
}

void SettingsServerTest::TearDown() {
    if (HasFailure()) {
        for (const QString& line : home.systemLog())
            std::fprintf(stderr, "  log: %s\n", line.toUtf8().constData());
    }
    // Queued work finishes while the server is alive; the second settle runs whatever its
    // destruction queued. The clock goes last because both steps need it.
    clock->settle();
    server.reset();
    clock->settle();
    Log::flush();
    VirtualClock::uninstall();
}

SettingsServer::Services SettingsServerTest::services(quint16 fixedPort, quint16 fallbackPort,
                                                      ILoginItem* realLoginItem) {
    // Designated initialisers must keep the order in which the fields are declared.
    return SettingsServer::Services{
        .update = update,
        .zarIzuza = zarIzuza,
        .rate = rate,
        .screen = screen,
        .saver = saver,
        .intro = intro,
        .clearCoverCache = [this](std::function<void()> done) { clearCovers(std::move(done)); },
        .secrets = secrets,
        .opener = realOpener ? *realOpener : opener,
        .loginItem = realLoginItem ? *realLoginItem : loginItem,
        .settings = settings,
        .executablePath = realLoginItem ? QCoreApplication::applicationFilePath() : executable,
        .legacyLaunchAgentPath = legacyAgent,
        .fixedPort = fixedPort,
        .fallbackPort = fallbackPort,
    };
}

void SettingsServerTest::start() {
    server = SettingsServer::create(services());
    server->startListening();
    // The port stays 0 until the server listens. A failed ASSERT leaves only this helper, not the
    // calling test.
    ASSERT_TRUE(settleUntil([this] { return server->port() != 0; }));
}

void SettingsServerTest::startWithLoginItem(ILoginItem& item) {
    server = SettingsServer::create(services(0, 0, &item));
    server->startListening();
    ASSERT_TRUE(settleUntil([this] { return server->port() != 0; }));
}

bool SettingsServerTest::settleUntil(const std::function<bool()>& done, int seconds) {
    // The limit uses the steady clock, since virtual time says nothing about how long other
    // threads take.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        clock->settle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > giveUp) return false;
        // Gives those threads a moment to queue their results before the next round.
        QThread::msleep(2);
    }
}

HttpExchange SettingsServerTest::exchange(const QByteArray& bytes, quint16 port) {
    HttpExchange result;
    QTcpSocket socket;
    // Port 0 means the running server's own port.
    socket.connectToHost(QHostAddress::LocalHost, port ? port : server->port());
    if (!socket.waitForConnected(5000)) return result;
    socket.write(bytes);
    // The replies of main-queue routes need this thread's event loop while the test waits.
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(15000);
    // If the socket is already closed, no further disconnected signal would come and the loop
    // would sit until the 15-second guard.
    if (socket.state() != QAbstractSocket::UnconnectedState) loop.exec();
    // Stays false when the guard ended the wait; whatever had arrived by then is still returned.
    result.closed = socket.state() == QAbstractSocket::UnconnectedState;
    result.raw = socket.readAll();
    return result;
}

QByteArray SettingsServerTest::host() const {
    return "127.0.0.1:" + QByteArray::number(server->port());
}

HttpExchange SettingsServerTest::request(const QByteArray& method, const QByteArray& target,
                                         const QByteArray& body, bool token,
                                         const QList<QByteArray>& extraHeaders) {
    QByteArray bytes = method + ' ' + target + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    if (token) bytes += "X-Token: " + tokenBytes() + "\r\n";
    for (const QByteArray& header : extraHeaders)
        bytes += header + "\r\n";
    // An empty body sends no Content-Length at all, even for a POST.
    if (!body.isEmpty()) bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    bytes += "\r\n" + body;
    return exchange(bytes);
}
