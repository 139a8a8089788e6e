/*
 * Points a CloudService at a fake web service and keeps a copy of what it sends. A request goes
 * from the client through the transport lambda, which logs it in the shared record, and on through
 * UrlLoader to the fake, whose address the constructor has put in the defaults. Tests either block
 * on one reply with call() or start requests themselves and read sentRequests() afterwards.
 */
#pragma once

#include "support/QtPrinters.h"
#include "support/FakeCloudService.h"
#include "support/TempHome.h"

#include "base/UserDefaults.h"
#include "cloud/CloudService.h"

#include <QJsonDocument>

#include <mutex>
#include <ostream>
#include <vector>

// Readable failure messages.

// A cloud client of its own, aimed at a fresh fake service, with its own network health and a
// record of every request handed to the transport.
class CloudTest : public TempHomeTest {
protected:
    CloudTest() {
        // The variable is cleared too, so a value from the shell that runs the tests does not
        // linger.
        qunsetenv(CloudService::baseURLEnvironment);
        UserDefaults::standard().setString(QLatin1String(CloudService::baseURLKey), fake.baseUrl());
    }

    struct Sent {
        std::mutex mutex;
        std::vector<HttpRequest> requests;
    };

    CloudService makeClient(std::shared_ptr<NetHealth> netHealth) {
        return CloudService(std::move(netHealth),
                            [sent = sent](const HttpRequest& request, auto done) {
                                {
                                    // Released before sending, so a completion that calls
                                    // sentRequests() cannot deadlock on this mutex.
                                    std::lock_guard lock(sent->mutex);
                                    sent->requests.push_back(request);
                                }
                                UrlLoader::shared().send(request, std::move(done));
                            });
    }

    std::vector<HttpRequest> sentRequests() {
        std::lock_guard lock(sent->mutex);
        return sent->requests;
    }

    template <class T> static T waitFor(const Captured<T>& captured) {
        EXPECT_TRUE(captured.wait(10)) << "no completion";
        return captured.value();
    }

    // One request through the routine, waited for.
    CloudResult<QJsonObject> call(const QString& path, const QByteArray& method = "GET",
                                  const CloudService::QueryItems& query = {},
                                  const std::optional<QJsonObject>& body = std::nullopt,
                                  double timeout = 10, const HttpHeaders& headers = {}) {
        Captured<CloudResult<QJsonObject>> got;
        cloud.request(path, method, query, body, timeout, headers, got.callback());
        return waitFor(got);
    }

    static QJsonObject object(const char* json) {
        return QJsonDocument::fromJson(QByteArray(json)).object();
    }

    // Order matters: makeClient() copies sent and is handed health, so both must be initialised
    // before cloud.
    FakeCloudService fake;
    std::shared_ptr<Sent> sent = std::make_shared<Sent>();
    std::shared_ptr<NetHealth> health = std::make_shared<NetHealth>();
    CloudService cloud = makeClient(health);
};
