#pragma once

#include "platform/UrlLoader.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>

// A scripted reply of the fake server.
struct FakeReply {
    int status = 200;
    QByteArray body;
    HttpHeaders headers;
    QByteArray contentType = "application/json";
    double delay = 0;  // seconds, real time, before anything is sent
    bool hang = false; // accept the request, never answer
    bool drop = false; // close the connection without answering
    QByteArray raw;    // when set, sent as it is instead of a built response
    // When set, the body goes out one byte every `dribble` seconds (real time): a reply that
    // keeps the connection busy and completes late.
    double dribble = 0;

    static FakeReply json(const QByteArray& body, int status = 200) {
        FakeReply r;
        r.status = status;
        r.body = body;
        return r;
    }
};

struct RecordedRequest {
    QByteArray method;
    QString path;        // decoded path, without the query
    QByteArray rawQuery; // as sent, without "?"
    QUrlQuery query;
    HttpHeaders headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
    // A query item fully decoded ("+" stays "+").
    QString queryValue(const QString& key) const;
};

// An HTTP server on 127.0.0.1 with scripted replies per path, running on its own thread so that
// blocking clients can call it from the test's thread. Unrouted paths answer 404.
class FakeHttpServer {
public:
    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by `pathAndQuery`.
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;
    QString baseUrl() const;

    void route(const QString& path, const FakeReply& reply);
    void route(const QString& path, std::function<FakeReply(const RecordedRequest&)> handler);
    // Replies in turn; the last one repeats.
    void routeSequence(const QString& path, const QList<FakeReply>& replies);

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QString& path) const;
    int count(const QString& path) const;
    void clearRequests();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
