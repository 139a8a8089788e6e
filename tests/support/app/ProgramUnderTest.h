#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

// The real program, driven from outside as a user's machine would drive it: its settings page is
// asked over loopback, its memory read from /proc and it is ended by SIGTERM. The system tests
// use it to check what the program does, the benchmarks to measure how quickly it does it.
class ProgramUnderTest {
public:
    ProgramUnderTest() = default;
    ProgramUnderTest(const ProgramUnderTest&) = delete;
    ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;
    // A program still running is killed.
    ~ProgramUnderTest();

    bool start(const QProcessEnvironment& environment);
    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 pid() const { return process_.processId(); }
    QProcess& process() { return process_; }
    qint64 sinceStartMs() const { return sinceStart_.elapsed(); }

    // Waits up to `limitMs` for the settings page to listen; false when it never did.
    bool waitForSettingsPage(int limitMs);
    // The page's port once known (waitForSettingsPage or a successful pageAnswers), else 0.
    quint16 port() const { return port_; }
    // One GET as the page makes it; the reply's body, empty when none came within `limitMs`.
    QByteArray get(const QByteArray& path, int limitMs = 10000);
    // One POST with a JSON body, the same way.
    QByteArray post(const QByteArray& path, const QByteArray& body, int limitMs = 10000);

    // SIGTERM, then how long the program took to end (ms); -1 when it did not within `limitMs`.
    qint64 terminate(int limitMs);

    qint64 residentKB() const { return residentKB(pid()); }
    static qint64 residentKB(qint64 pid);
    // The program's log (app.log of the current data folder).
    static QString appLog();
    // The port the latest start named in the log; 0 when none yet.
    static quint16 loggedSettingsPort();

private:
    QByteArray request(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                       int limitMs);

    QProcess process_;
    QElapsedTimer sinceStart_;
    quint16 port_ = 0;
};

// A private D-Bus session bus for the players a run puts beside the program; ended with this.
class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    ~PrivateSessionBus();
    // The bus's address; empty when it could not start.
    QString start();

private:
    QProcess daemon_;
};
