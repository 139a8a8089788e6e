#pragma once

#include "FakeHttpServer.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <deque>
#include <mutex>

// A cover display on a TCP port: it pairs with a code, reports "paired" and "uptime", takes state
// and covers, and answers in whatever broken way a test scripts for a route. Delays run on the
// time source. Each connection carries one request, whichever client sends it (a raw exchange or
// Qt's network access), and the display closes it after answering.
class FakeCoverDisplay {
public:
    explicit FakeCoverDisplay(const QHostAddress& address = QHostAddress::LocalHost);
    FakeCoverDisplay(const FakeCoverDisplay&) = delete;
    FakeCoverDisplay& operator=(const FakeCoverDisplay&) = delete;

    quint16 port() const { return server_.port(); }
    // "127.0.0.1:<port>", as a host setting.
    QString hostAndPort() const;

    // The device's state.
    void setPairingCode(const QByteArray& code, const QByteArray& token);
    void setPaired(bool paired);
    void setUptime(qint64 uptime);
    bool paired() const;

    // The next `times` requests of `path` get `reply` (times < 0: every one from now on); then
    // the device answers again.
    void script(const QString& path, const FakeReply& reply, int times = 1);
    void clearScripts();

    QList<RecordedRequest> requests() const { return server_.requests(); }
    QList<RecordedRequest> requests(const QString& path) const { return server_.requests(path); }
    int count(const QString& path) const { return server_.count(path); }
    void clearRequests() { server_.clearRequests(); }

private:
    struct Scripted {
        FakeReply reply;
        int times = 1;
    };

    FakeReply answer(const RecordedRequest& request);
    // What the device itself says; called with `mutex_` held.
    FakeReply deviceReply(const RecordedRequest& request);

    mutable std::mutex mutex_;
    QByteArray code_ = "1234";
    QByteArray token_ = "tok-0123456789abcdef";
    bool paired_ = false;
    qint64 uptime_ = 100;
    QHash<QString, std::deque<Scripted>> scripts_;
    // Last: it goes first, so no request reaches the state above once that is gone.
    FakeHttpServer server_;
};
