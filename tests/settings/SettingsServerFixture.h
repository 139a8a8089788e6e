#pragma once

#include "support/QtPrinters.h"
#include "settings/SettingsServer.h"

#include "core/AppSettings.h"
#include "support/CallLog.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"
#include "support/audio/FakeRateController.h"
#include "support/audio/FakeZarIzuzaService.h"
#include "support/cloud/FakeIntroService.h"
#include "support/desktop/FakeDesktopOpener.h"
#include "support/desktop/FakeLoginItem.h"
#include "support/screen/FakeScreenService.h"
#include "support/secrets/InMemorySecretStore.h"
#include "support/settings/FakeSaverService.h"
#include "support/settings/FakeUpdateService.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

// What came back on one connection.
struct HttpExchange {
    QByteArray raw;
    // The server closed the connection (with or without a reply).
    bool closed = false;

    int status() const;
    QByteArray statusLine() const;
    // Case-insensitive; empty when absent.
    QByteArray header(const QByteArray& name) const;
    QByteArray body() const;
    QString text() const { return QString::fromUtf8(body()); }
    QJsonObject json() const;
};

// The real server on loopback in virtual time, with every service it drives faked.
class SettingsServerTest : public TempHomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // With a real autostart entry, the server names this test executable in it.
    SettingsServer::Services services(quint16 fixedPort = 0, quint16 fallbackPort = 0,
                                      ILoginItem* realLoginItem = nullptr);
    // A server on a port the system picks, listening.
    void start();
    // The same with a real autostart entry.
    void startWithLoginItem(ILoginItem& item);
    // Runs main-queue work and queued work until `done`; bounded in real time.
    bool settleUntil(const std::function<bool()>& done, int seconds = 20);

    // Sends the bytes on a new connection and reads until the server closes it.
    HttpExchange exchange(const QByteArray& bytes, quint16 port = 0);
    // A request with our own Host header; `token` adds the x-token header.
    HttpExchange request(const QByteArray& method, const QByteArray& target,
                         const QByteArray& body = {}, bool token = true,
                         const QList<QByteArray>& extraHeaders = {});
    QByteArray host() const;
    QByteArray tokenBytes() const { return server->token().toUtf8(); }

    std::shared_ptr<VirtualClock> clock;
    CallLog log;
    FakeUpdateService update{log};
    FakeZarIzuzaService zarIzuza{log};
    FakeRateController rate{log};
    FakeScreenService screen{log};
    FakeSaverService saver{log};
    FakeIntroService intro{log};
    InMemorySecretStore secrets;
    FakeDesktopOpener opener{log};
    // When set, the server opens pages with it instead.
    IDesktopOpener* realOpener = nullptr;
    FakeLoginItem loginItem{log};
    AppSettings settings;
    // The cover cache's clear; by default it empties the covers folder.
    std::function<void(std::function<void()>)> clearCovers;
    QString executable = QStringLiteral("/opt/murvale/bin/Murvale");
    QString legacyAgent;
    std::shared_ptr<SettingsServer> server;
};
