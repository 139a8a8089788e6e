#pragma once

#include "support/QtPrinters.h"
#include "screen/ScreenService.h"

#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "support/FakeCoverDisplay.h"
#include "support/RefusingPort.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"
#include "support/avahi/FakeServiceBrowser.h"
#include "support/desktop/FakeDisplayState.h"
#include "support/secrets/InMemorySecretStore.h"

#include <QJsonDocument>
#include <QPainter>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>

// A link in virtual time whose display is a loopback fake, reached through the host session (the
// host setting names it) until a test announces a service endpoint.
class ScreenTest : public TempHomeTest {
protected:
    static inline const QString tokenService = QStringLiteral("murvale.screen-token");
    static inline const QString token = QStringLiteral("tok-0123456789abcdef");

    void SetUp() override {
        clock = VirtualClock::install();
        secrets = std::make_shared<InMemorySecretStore>();
        display = std::make_shared<FakeDisplayState>();
        service = ScreenService::create(
            {secrets, display, browsers.factory(), std::make_shared<AppSettings>()});
        device.setPairingCode("1234", token.toUtf8());
        AppSettings().setScreenHost(device.hostAndPort());
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const QString& line : logged())
                std::fprintf(stderr, "  log: %s\n", line.toUtf8().constData());
        }
        clock->settle();
        service.reset();
        clock->settle();
        Log::flush();
        // Whatever happened, the token never reached the log.
        const QString log = QString::fromUtf8(readFile(AppPaths::logFile()));
        EXPECT_FALSE(log.contains(token)) << "token in app.log";
        for (const QString& line : home.systemLog())
            EXPECT_FALSE(line.contains(token)) << "token in the system log";
        VirtualClock::uninstall();
    }

    void pairDirectly(const QString& value = token) {
        secrets->put(tokenService, {}, value);
        device.setPaired(true);
        reread();
    }
    // The service reads its token from the store on a queue of its own, at start and at every
    // heartbeat: a test that changed the store lets it look again.
    void reread() {
        service->refreshToken([](bool) {});
        clock->settle();
    }

    struct Result {
        int status = -1;
        std::optional<QByteArray> body;
    };
    // One request through the link, run to its end.
    Result request(const QString& method, const QString& path,
                   const std::optional<QString>& contentType = std::nullopt,
                   const std::optional<QByteArray>& body = std::nullopt) {
        auto result = std::make_shared<Result>();
        service->enqueueRequest(method, path, contentType, body,
                                [result](int status, const std::optional<QByteArray>& reply) {
                                    result->status = status;
                                    result->body = reply;
                                });
        clock->settle();
        return *result;
    }

    // The display as a service on the local network. The default name is no host name, so the
    // host setting stays as the test made it.
    ServiceEndpoint endpointOf(const FakeCoverDisplay& display,
                               const QString& name = QStringLiteral("Fake Screen")) {
        ServiceEndpoint e;
        e.name = name;
        e.type = QStringLiteral("_murvale._tcp");
        e.domain = QStringLiteral("local");
        e.address = QHostAddress::LocalHost;
        e.port = display.port();
        return e;
    }
    // Starts discovery and lets the browser find `endpoint`.
    void discover(const ServiceEndpoint& endpoint) {
        service->startDiscovery();
        clock->settle();
        ASSERT_TRUE(browsers.announce({endpoint}));
        clock->settle();
    }

    // Settles until `done`, for outcomes that also wait on the fake display's own thread (it
    // notices a closed connection in its own time); bounded in real time.
    bool settleUntil(const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            clock->settle();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > giveUp) return false;
            QThread::msleep(2);
        }
    }

    // A loopback host and port where nothing listens: a host session there ends at once.
    static QString deadHost() {
        static const RefusingPort refusing;
        return QStringLiteral("127.0.0.1:%1").arg(refusing.port());
    }

    // Lines logged since the test began (the system-log copy, without time stamps).
    QStringList logged() const { return home.systemLog(); }
    int loggedCount(const QString& line) const { return int(logged().count(line)); }
    bool loggedContaining(const QString& part) const {
        for (const QString& line : logged()) {
            if (line.contains(part)) return true;
        }
        return false;
    }

    static QImage cover(QColor color, int side = 64) {
        QImage image(side, side, QImage::Format_RGB32);
        image.fill(color);
        QPainter painter(&image);
        painter.fillRect(side / 4, side / 4, side / 2, side / 2, Qt::white);
        return image;
    }

    static QJsonObject jsonOf(const QByteArray& body) {
        return QJsonDocument::fromJson(body).object();
    }

    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<InMemorySecretStore> secrets;
    std::shared_ptr<FakeDisplayState> display;
    FakeServiceBrowsers browsers;
    FakeCoverDisplay device;
    std::shared_ptr<ScreenService> service;
};
