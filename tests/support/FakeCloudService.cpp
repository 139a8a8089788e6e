/*
 * Answers HTTP requests from rules that a test sets per method and path, and can play a simple job
 * protocol on /intro/job. Each scripting call stores its rule under the mutex and then installs
 * the path on the server, whose requests are converted to CloudRequest and passed to answer. That
 * method picks a reply from the stored rules, then tries the job protocol, then gives 404. The
 * request readers keep no log of their own: they convert the server's recorded requests anew on
 * each call.
 */
#include "FakeCloudService.h"

#include <QJsonDocument>
#include <QUrl>

namespace {

QString key(const QByteArray& method, const QString& path) {
    // The space keeps method and path apart, as in "GET /intro/job" or "* /intro/job".
    return QString::fromLatin1(method) + u' ' + path;
}

CloudRequest fromRecorded(const RecordedRequest& recorded) {
    CloudRequest request;
    request.method = recorded.method;
    request.path = recorded.path;
    request.rawQuery = recorded.rawQuery;
    request.headers = recorded.headers;
    request.body = recorded.body;
    // Splitting an empty query would yield one empty piece and so add an item with no name.
    if (!recorded.rawQuery.isEmpty()) {
        for (const QByteArray& item : recorded.rawQuery.split('&')) {
            // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value.
            // Only the first "=" separates: "a=b=c" gives name "a" and value "b=c", while "flag"
            // gives an empty value.
            const qsizetype eq = item.indexOf('=');
            const QByteArray name = eq < 0 ? item : item.left(eq);
            const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
            request.queryItems.append(
                {QUrl::fromPercentEncoding(name), QUrl::fromPercentEncoding(value)});
        }
    }
    return request;
}

FakeReply jsonReply(const QJsonObject& object, int status = 200) {
    return FakeReply::json(QJsonDocument(object).toJson(QJsonDocument::Compact), status);
}

} // namespace

bool CloudRequest::hasQuery(const QString& name) const {
    for (const auto& item : queryItems) {
        if (item.first == name) return true;
    }
    return false;
}

QString CloudRequest::query(const QString& name) const {
    for (const auto& item : queryItems) {
        if (item.first == name) return item.second;
    }
    return {};
}

QStringList CloudRequest::queryNames() const {
    QStringList names;
    for (const auto& item : queryItems)
        names.append(item.first);
    return names;
}

bool CloudRequest::hasHeader(const QByteArray& name) const {
    for (const auto& [k, v] : headers) {
        // Header names are compared without regard to case, as HTTP requires; header() does the
        // same and returns the first match.
        if (k.compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

QByteArray CloudRequest::header(const QByteArray& name) const {
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return {};
}

QJsonObject CloudRequest::json() const {
    return QJsonDocument::fromJson(body).object();
}

bool CloudRequest::bodyIsJsonObject() const {
    return QJsonDocument::fromJson(body).isObject();
}

FakeCloudService::FakeCloudService() = default;

void FakeCloudService::reply_(const QByteArray& method, const QString& path,
                              const FakeReply& reply) {
    {
        std::lock_guard lock(mutex_);
        // Creates the route on first use. A standing reply and a handler replace each other, so a
        // route holds at most one of them; replies already queued stay and are still used first.
        Route& route = routes_[key(method, path)];
        route.standing = reply;
        route.handler = nullptr;
    }
    // The rule is stored before the path is installed, so a request arriving right after finds it.
    install(path);
}

void FakeCloudService::enqueue(const QByteArray& method, const QString& path,
                               const FakeReply& reply) {
    {
        std::lock_guard lock(mutex_);
        routes_[key(method, path)].queue.append(reply);
    }
    install(path);
}

void FakeCloudService::handle(const QByteArray& method, const QString& path,
                              std::function<FakeReply(const CloudRequest&)> handler) {
    {
        std::lock_guard lock(mutex_);
        Route& route = routes_[key(method, path)];
        route.handler = std::move(handler);
        route.standing.reset();
    }
    install(path);
}

void FakeCloudService::install(const QString& path) {
    // The server calls back into answer for each request, so rules changed later take effect
    // without another install.
    server_.route(
        path, [this](const RecordedRequest& recorded) { return answer(fromRecorded(recorded)); });
}

FakeReply FakeCloudService::answer(const CloudRequest& request) {
    // The exact method comes before "*" within each of the two passes below.
    const QString keys[] = {key(request.method, request.path), key("*", request.path)};
    std::function<FakeReply(const CloudRequest&)> handler;
    {
        std::lock_guard lock(mutex_);
        // Queues of both keys are tried before handlers and standing replies of either. A reply
        // queued for "*" therefore beats a handler set for "GET" on the same path.
        for (const QString& k : keys) {
            auto it = routes_.find(k);
            if (it != routes_.end() && !it->queue.isEmpty()) return it->queue.takeFirst();
        }
        for (const QString& k : keys) {
            auto it = routes_.find(k);
            if (it == routes_.end()) continue;
            if (it->handler) {
                // Copied so that it can run after the lock is released, even if the route is
                // changed meanwhile.
                handler = it->handler;
                break;
            }
            if (it->standing) return *it->standing;
        }
    }
    // Outside the lock: a handler may script the fake further.
    if (handler) return handler(request);
    // Reached when neither key gave a reply, for example when the path had only queued replies and
    // they are used up.
    if (auto jobReply = introJobAnswer(request)) return *jobReply;
    FakeReply notFound;
    notFound.status = 404;
    return notFound;
}

std::optional<FakeReply> FakeCloudService::introJobAnswer(const CloudRequest& request) {
    if (request.path != u"/intro/job") return std::nullopt;
    std::lock_guard lock(mutex_);
    // Falls back to the plain 404 in answer, which has an empty body, unlike the "job_not_found"
    // refusal below.
    if (!introJobsEnabled_) return std::nullopt;
    if (request.method == "POST") {
        IntroJob job;
        // Ids follow the length of jobs_, so jobs must not be removed from the list. If job-1 of
        // two were removed, the next job would be a second "job-2"; forgetIntroJob sets a flag
        // instead.
        job.id = QStringLiteral("job-%1").arg(jobs_.size() + 1);
        job.request = request.json();
        // A queued script is used up by one job, while the default script is copied for each job
        // that finds the queue empty.
        job.script = queuedJobs_.isEmpty() ? defaultJob_ : queuedJobs_.takeFirst();
        jobs_.append(job);
        return jsonReply({{"job", job.id}});
    }
    // Any method other than POST is treated as a poll.
    const QString id = request.query(QStringLiteral("id"));
    for (IntroJob& job : jobs_) {
        if (job.id != id || job.forgotten) continue;
        ++job.polls;
        if (job.script.isEmpty()) return jobRunning();
        // With a script of two replies, polls 1, 2 and 3 read indexes 0, 1 and 1, so the last
        // reply repeats. The index cannot be negative, because polls was just raised and the
        // script is not empty.
        return job.script.value(std::min<qsizetype>(job.polls - 1, job.script.size() - 1));
    }
    return error(QStringLiteral("job_not_found"), 404);
}

void FakeCloudService::enableIntroJobs(bool enabled) {
    {
        std::lock_guard lock(mutex_);
        introJobsEnabled_ = enabled;
    }
    // Installed even when disabling, so that requests to the path still reach answer and its 404.
    install(QStringLiteral("/intro/job"));
}

void FakeCloudService::queueIntroJob(const QList<FakeReply>& polls) {
    std::lock_guard lock(mutex_);
    // The whole list becomes one entry, the script of a single job, and is not spread over several
    // jobs.
    queuedJobs_.append(polls);
}

void FakeCloudService::setDefaultIntroJob(const QList<FakeReply>& polls) {
    std::lock_guard lock(mutex_);
    defaultJob_ = polls;
}

void FakeCloudService::forgetIntroJob(const QString& id) {
    std::lock_guard lock(mutex_);
    for (IntroJob& job : jobs_) {
        if (job.id == id) job.forgotten = true;
    }
}

QList<FakeCloudService::IntroJob> FakeCloudService::introJobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

FakeReply FakeCloudService::json(const QJsonObject& object, int status) {
    return jsonReply(object, status);
}

FakeReply FakeCloudService::raw(const QByteArray& body, int status, const QByteArray& contentType) {
    FakeReply reply = FakeReply::json(body, status);
    reply.contentType = contentType;
    return reply;
}

FakeReply FakeCloudService::html(int status, const QByteArray& page) {
    return raw(page.isEmpty() ? QByteArray("<!DOCTYPE html><html><head><title>Error</title></head>"
                                           "<body><h1>Something went wrong</h1></body></html>")
                              : page,
               status, "text/html; charset=utf-8");
}

FakeReply FakeCloudService::error(const QString& code, int status) {
    return jsonReply({{"error", code}}, status);
}

FakeReply FakeCloudService::hang() {
    FakeReply reply;
    reply.hang = true;
    return reply;
}

FakeReply FakeCloudService::drop() {
    FakeReply reply;
    reply.drop = true;
    return reply;
}

FakeReply FakeCloudService::delayed(FakeReply reply, double seconds) {
    reply.delay = seconds;
    return reply;
}

FakeReply FakeCloudService::jobRunning(const QString& partial) {
    QJsonObject object{{"state", "running"}};
    // An empty partial leaves the key out, so a test cannot send an empty "partial" through this
    // builder; json() can.
    if (!partial.isEmpty()) object.insert(QStringLiteral("partial"), partial);
    return jsonReply(object);
}

FakeReply FakeCloudService::jobDone(const QJsonObject& payload, const QString& partial) {
    QJsonObject object{{"state", "done"}, {"payload", payload}};
    if (!partial.isEmpty()) object.insert(QStringLiteral("partial"), partial);
    return jsonReply(object);
}

FakeReply FakeCloudService::jobDoneWithoutPayload(const QString& partial) {
    // Builds a finished job whose reply lacks the "payload" key, for clients that must cope with
    // its absence.
    QJsonObject object{{"state", "done"}};
    if (!partial.isEmpty()) object.insert(QStringLiteral("partial"), partial);
    return jsonReply(object);
}

FakeReply FakeCloudService::jobFailed(const QString& code) {
    return jsonReply({{"state", "error"}, {"error", code}});
}

QList<CloudRequest> FakeCloudService::requests() const {
    QList<CloudRequest> out;
    for (const RecordedRequest& recorded : server_.requests())
        out.append(fromRecorded(recorded));
    return out;
}

QList<CloudRequest> FakeCloudService::requests(const QString& path) const {
    QList<CloudRequest> out;
    for (const CloudRequest& request : requests()) {
        if (request.path == path) out.append(request);
    }
    return out;
}

QList<CloudRequest> FakeCloudService::requests(const QByteArray& method,
                                               const QString& path) const {
    QList<CloudRequest> out;
    for (const CloudRequest& request : requests(path)) {
        if (request.method == method) out.append(request);
    }
    return out;
}

CloudRequest FakeCloudService::last(const QString& path) const {
    const QList<CloudRequest> list = requests(path);
    // An empty list has no last(), hence the default request, whose method and path are empty.
    return list.isEmpty() ? CloudRequest{} : list.last();
}

int FakeCloudService::count(const QString& path) const {
    return int(requests(path).size());
}

int FakeCloudService::count(const QByteArray& method, const QString& path) const {
    return int(requests(method, path).size());
}

int FakeCloudService::totalCount() const {
    return int(server_.requests().size());
}
