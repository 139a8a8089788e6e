#pragma once

#include "FakeHttpServer.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// One request as the fake web service saw it.
struct CloudRequest {
    QByteArray method;
    QString path;        // decoded, without the query
    QByteArray rawQuery; // as sent, without "?"
    // Every item in the order sent, name and value percent-decoded ("+" stays "+").
    QList<std::pair<QString, QString>> queryItems;
    HttpHeaders headers;
    QByteArray body;

    bool hasQuery(const QString& name) const;
    // The first item of that name; null when absent.
    QString query(const QString& name) const;
    QStringList queryNames() const;
    bool hasHeader(const QByteArray& name) const;
    QByteArray header(const QByteArray& name) const;
    // The body as a JSON object; empty when it is not one.
    QJsonObject json() const;
    bool bodyIsJsonObject() const;
};

// The maker's web service, faked on loopback on top of FakeHttpServer.
//
// Replies are chosen per method and path ("*" for any method), in this order: the next reply
// queued with enqueue() (each used once), a handler, the standing reply, the introduction-job
// protocol (when enabled) and finally 404 with an empty body.
class FakeCloudService {
public:
    FakeCloudService();
    FakeCloudService(const FakeCloudService&) = delete;
    FakeCloudService& operator=(const FakeCloudService&) = delete;

    QString baseUrl() const { return server_.baseUrl(); }
    quint16 port() const { return server_.port(); }
    FakeHttpServer& server() { return server_; }

    // The reply for every request to the path (until replaced).
    void reply(const QString& path, const FakeReply& reply) { reply_("*", path, reply); }
    void reply(const QByteArray& method, const QString& path, const FakeReply& r) {
        reply_(method, path, r);
    }
    // Used once each, in order, before any other reply of the path.
    void enqueue(const QString& path, const FakeReply& reply) { enqueue("*", path, reply); }
    void enqueue(const QByteArray& method, const QString& path, const FakeReply& reply);
    void handle(const QString& path, std::function<FakeReply(const CloudRequest&)> handler) {
        handle("*", path, std::move(handler));
    }
    void handle(const QByteArray& method, const QString& path,
                std::function<FakeReply(const CloudRequest&)> handler);

    // Reply builders.
    static FakeReply json(const QJsonObject& object, int status = 200);
    // Any JSON text, or none at all: arrays, scalars, broken JSON, an empty body.
    static FakeReply raw(const QByteArray& body, int status = 200,
                         const QByteArray& contentType = "application/json");
    static FakeReply html(int status, const QByteArray& page = {});
    // A refusal as the service sends it: {"error": code}.
    static FakeReply error(const QString& code, int status);
    static FakeReply hang();
    static FakeReply drop();
    static FakeReply delayed(FakeReply reply, double seconds);

    // The request log.
    QList<CloudRequest> requests() const;
    QList<CloudRequest> requests(const QString& path) const;
    QList<CloudRequest> requests(const QByteArray& method, const QString& path) const;
    // The last request to the path; throws nothing, an empty request when there was none.
    CloudRequest last(const QString& path) const;
    int count(const QString& path) const;
    int count(const QByteArray& method, const QString& path) const;
    int totalCount() const;
    void clearRequests() { server_.clearRequests(); }

    // The introduction job protocol
    // POST /intro/job opens a job ("job-1", "job-2"...) that answers its polls (GET /intro/job
    // ?id=...) with its script, one reply per poll, the last one repeating. A job without a
    // script answers "running" with no text. An unknown or forgotten id is refused with 404
    // {"error":"job_not_found"}. Without enableIntroJobs(), POST /intro/job answers 404 (a
    // service without jobs), unless scripted otherwise.
    struct IntroJob {
        QString id;
        QJsonObject request; // the POST body
        QList<FakeReply> script;
        int polls = 0;
        bool forgotten = false;
    };
    void enableIntroJobs(bool enabled = true);
    // The script of the next job opened (in order of calls); later jobs get the default script.
    void queueIntroJob(const QList<FakeReply>& polls);
    void setDefaultIntroJob(const QList<FakeReply>& polls);
    // Later polls of this job are refused as "job_not_found".
    void forgetIntroJob(const QString& id);
    QList<IntroJob> introJobs() const;

    // Poll replies.
    static FakeReply jobRunning(const QString& partial = {});
    static FakeReply jobDone(const QJsonObject& payload, const QString& partial = {});
    static FakeReply jobDoneWithoutPayload(const QString& partial = {});
    static FakeReply jobFailed(const QString& code);

private:
    struct Route {
        QList<FakeReply> queue;
        std::function<FakeReply(const CloudRequest&)> handler;
        std::optional<FakeReply> standing;
    };

    void reply_(const QByteArray& method, const QString& path, const FakeReply& reply);
    void install(const QString& path);
    FakeReply answer(const CloudRequest& request);
    std::optional<FakeReply> introJobAnswer(const CloudRequest& request);

    mutable std::mutex mutex_;
    QHash<QString, Route> routes_; // key: method + " " + path
    bool introJobsEnabled_ = false;
    QList<QList<FakeReply>> queuedJobs_;
    QList<FakeReply> defaultJob_;
    QList<IntroJob> jobs_;
    // Last, so that it stops (and its handlers with it) before the state above goes.
    FakeHttpServer server_;
};

// Catches the one result of an asynchronous call so that a test can wait for it (real time).
template <class T> class Captured {
public:
    // A completion that stores its argument; it may be called on any thread.
    auto callback() {
        return [state = state_](const T& value) {
            std::lock_guard lock(state->mutex);
            state->values.push_back(value);
            state->cv.notify_all();
        };
    }
    // Waits until a result arrived; false on time-out.
    bool wait(double seconds = 5) const {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                                   [&] { return !state_->values.empty(); });
    }
    bool arrived() const {
        std::lock_guard lock(state_->mutex);
        return !state_->values.empty();
    }
    // How many times the callback ran.
    int calls() const {
        std::lock_guard lock(state_->mutex);
        return int(state_->values.size());
    }
    // The first result (wait first).
    T value() const {
        std::lock_guard lock(state_->mutex);
        return state_->values.front();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<T> values;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
