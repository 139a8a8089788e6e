/*
 * Launches a browser process and drives its page over a WebSocket. start() has to succeed first:
 * it reads the port the browser chose from a file, asks that port over HTTP for the page's socket
 * address and connects. From then on call() sends a numbered request, the handler set up in the
 * constructor files the reply in replies_ under that number, and call() takes it out again; eval()
 * and waitFor() build on this. Replies arrive only while waitUntil() runs the event loop.
 */
#include "HeadlessChromium.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <signal.h>
#include <unistd.h>

HeadlessChromium::HeadlessChromium(std::function<void()> pump) : pump_(std::move(pump)) {
    // The destructor removes the folder itself, because it has to retry while ending processes
    // still write there.
    profile_.setAutoRemove(false);
    QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        // Messages without an id are DevTools events, which nobody here waits for, so they are
        // dropped.
        if (message.contains(QStringLiteral("id")))
            replies_.insert(message.value(QStringLiteral("id")).toInt(), message);
    });
}

HeadlessChromium::~HeadlessChromium() {
    socket_.abort();
    // Read before the process is ended, since QProcess reports 0 afterwards and the group still
    // has to be found.
    const qint64 pid = process_.processId();
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Its helpers share its process group and may still write into the profile for a moment.
    if (pid > 0) {
        QElapsedTimer elapsed;
        elapsed.start();
        // Signal 0 only tests whether the group exists. The negative number addresses the whole
        // group, whose id equals the browser's pid because start() made it a group leader.
        while (::kill(pid_t(-pid), 0) == 0 && elapsed.elapsed() < 5000)
            QThread::msleep(20);
        if (::kill(pid_t(-pid), 0) == 0) ::kill(pid_t(-pid), SIGKILL);
    }
    // The crash handler lives in a session of its own and ends shortly after the browser.
    QElapsedTimer elapsed;
    elapsed.start();
    // Removal fails if a file appears while the folder is being emptied, so it is tried again.
    while (!QDir(profile_.path()).removeRecursively() && elapsed.elapsed() < 5000)
        QThread::msleep(20);
}

bool HeadlessChromium::waitUntil(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        // Pending work runs before the check, so done() sees what this round brought in and is
        // tried at least once, even with a limit of 0.
        if (pump_) pump_();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done()) return true;
        // Time is checked only between rounds, so a done() that blocks can run past the limit.
        if (elapsed.elapsed() > milliseconds) return false;
        QThread::msleep(2);
    }
}

bool HeadlessChromium::start(const QString& url, const QStringList& hostRules) {
    QStringList rules;
    for (const QString& rule : hostRules)
        rules << QStringLiteral("MAP ") + rule;
    rules << QStringLiteral("MAP * ~NOTFOUND") << QStringLiteral("EXCLUDE 127.0.0.1");
    const QString stderrPath = profile_.path() + QStringLiteral("/stderr.txt");
    process_.setProgram(QStringLiteral("chromium"));
    process_.setArguments({
        QStringLiteral("--headless"),
        QStringLiteral("--no-sandbox"),
        QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"),
        QStringLiteral("--no-first-run"),
        QStringLiteral("--password-store=basic"),
        QStringLiteral("--user-data-dir=") + profile_.path() + QStringLiteral("/profile"),
        QStringLiteral("--host-resolver-rules=") + rules.join(QStringLiteral(", ")),
        QStringLiteral("--remote-debugging-port=0"),
        url,
    });
    // Whatever it keeps beside the profile (crash reports, caches, its singleton socket) stays in
    // the same folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), profile_.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), profile_.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), profile_.path() + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), profile_.path() + QStringLiteral("/data"));
    QDir().mkpath(profile_.path() + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("TMPDIR"), profile_.path() + QStringLiteral("/tmp"));
    // Kept off the tests' session bus, where it would wake the keyring that other tests' programs
    // wait on.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    process_.setProcessEnvironment(env);
    // Runs in the child before the program starts. The destructor relies on this group to reach
    // the helpers as well as the browser.
    process_.setChildProcessModifier([] { ::setpgid(0, 0); });
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.setStandardOutputFile(QProcess::nullDevice());
    // A file needs no reader while the browser runs, and its end is quoted below when no port
    // appears.
    process_.setStandardErrorFile(stderrPath);
    process_.start();
    if (!process_.waitForStarted(10000)) {
        error_ = QStringLiteral("chromium did not start: ") + process_.errorString();
        return false;
    }

    // The browser writes its DevTools port into the profile once it listens.
    const QString portFile = profile_.path() + QStringLiteral("/profile/DevToolsActivePort");
    // Stays 0 until a valid port is read, which is how the code after the wait tells failure.
    quint16 port = 0;
    waitUntil(
        [&] {
            // A browser that has ended will not write the file, so the wait stops early with the
            // port still 0.
            if (process_.state() == QProcess::NotRunning) return true;
            QFile file(portFile);
            if (!file.open(QIODevice::ReadOnly)) return false;
            // Written in two lines, the port first: only a whole file is read.
            const QList<QByteArray> lines = file.readAll().split('\n');
            // A half-written "41235\n" already splits into two parts, the second empty, so the
            // second line's beginning is checked too.
            if (lines.size() < 2 || !lines.at(1).startsWith("/devtools/browser/")) return false;
            port = quint16(lines.at(0).trimmed().toUInt());
            return port != 0;
        },
        30000);
    if (port == 0) {
        QFile log(stderrPath);
        log.open(QIODevice::ReadOnly);
        error_ = QStringLiteral("no DevTools port; chromium said: ") +
                 QString::fromUtf8(log.readAll().right(2000));
        return false;
    }

    // The page's own DevTools end, from the list of targets.
    QString pageSocket;
    QByteArray listed;
    waitUntil(
        [&] {
            QTcpSocket http;
            http.connectToHost(QHostAddress::LocalHost, port);
            if (!http.waitForConnected(2000)) return false;
            // It answers HTTP/1.1 only.
            http.write("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                       "\r\nConnection: close\r\n\r\n");
            // Reads until the server closes the connection or two seconds bring nothing new.
            while (http.waitForReadyRead(2000)) {
            }
            const QByteArray reply = http.readAll();
            listed = reply;
            // The JSON starts after the blank line that ends the headers. A reply without one does
            // not parse and gives an empty list, so the next round asks again.
            const QJsonArray targets =
                QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).array();
            for (const QJsonValue& target : targets) {
                const QJsonObject t = target.toObject();
                if (t.value(QStringLiteral("type")).toString() == u"page" &&
                    t.value(QStringLiteral("url")).toString().startsWith(url.left(20))) {
                    pageSocket = t.value(QStringLiteral("webSocketDebuggerUrl")).toString();
                    return true;
                }
            }
            return false;
        },
        20000);
    if (pageSocket.isEmpty()) {
        error_ = QStringLiteral("the page never appeared among the DevTools targets: ") +
                 QString::fromUtf8(listed.left(3000));
        return false;
    }
    socket_.open(QUrl(pageSocket));
    if (!waitUntil([&] { return socket_.state() == QAbstractSocket::ConnectedState; }, 10000)) {
        error_ = QStringLiteral("DevTools socket did not connect: ") + socket_.errorString();
        return false;
    }
    return true;
}

std::optional<QJsonObject> HeadlessChromium::call(const QString& method,
                                                  const QJsonObject& params) {
    // Numbers are not reused, so a reply that comes after its call gave up is not taken for a
    // later one.
    const int id = nextId_++;
    socket_.sendTextMessage(QString::fromUtf8(
        QJsonDocument(QJsonObject{{"id", id}, {"method", method}, {"params", params}})
            .toJson(QJsonDocument::Compact)));
    if (!waitUntil([&] { return replies_.contains(id); }, 20000)) return std::nullopt;
    return replies_.take(id);
}

std::optional<QJsonValue> HeadlessChromium::eval(const QString& expression) {
    const auto reply = call(
        QStringLiteral("Runtime.evaluate"),
        QJsonObject{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    // A refused request carries "error" at the top level, while a script that threw carries
    // "exceptionDetails" inside the result.
    if (!reply || reply->contains(QStringLiteral("error"))) return std::nullopt;
    const QJsonObject result = reply->value(QStringLiteral("result")).toObject();
    if (result.contains(QStringLiteral("exceptionDetails"))) return std::nullopt;
    // The value sits two levels down: {"result":{"result":{"value":3}}} gives 3. An expression
    // that yields undefined has no value field and returns an undefined QJsonValue, not nullopt.
    return result.value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
}

bool HeadlessChromium::waitFor(const QString& expression, int seconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        const auto value = eval(expression);
        last_ = value.value_or(QJsonValue(QStringLiteral("(no value)")));
        // Only the JSON value true ends the wait; 1 or a non-empty string does not. A failed
        // evaluation counts as not yet.
        if (value && *value == QJsonValue(true)) return true;
        if (elapsed.elapsed() > seconds * 1000) return false;
        // A condition that is never met turns this into a 20 ms pause during which the test's own
        // work goes on.
        waitUntil([] { return false; }, 20);
    }
}
