#pragma once

#include "base/Callback.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

// A DNS-SD service found on the local network, resolved to an address and port.
struct ServiceEndpoint {
    QString name;
    QString type;
    QString domain;
    // The network interface it was found on; empty when unknown.
    QString interfaceName;
    QHostAddress address;
    quint16 port = 0;

    bool operator==(const ServiceEndpoint&) const = default;
};

// Runs a browser's callbacks where its owner wants them (a queue).
using Executor = std::function<void(std::function<void()>)>;

// Browses for one DNS-SD service type in the default domain.
class IServiceBrowser {
public:
    virtual ~IServiceBrowser() = default;

    // Starts browsing; every callback runs through the executor given at creation.
    virtual void start() = 0;
    // Stops for good. Call it (and destroy the browser) through the executor: no callback runs
    // afterwards.
    virtual void cancel() = 0;

    // "ready", "waiting(<reason>)", "failed(<reason>)" or "cancelled".
    Callback<void(const QString& state)> onStateChanged;
    // The whole current result set, in the order the services were found.
    Callback<void(const QList<ServiceEndpoint>& results)> onResults;
};

// Makes a browser for a type such as "_murvale._tcp".
using ServiceBrowserFactory =
    std::function<std::unique_ptr<IServiceBrowser>(const QString& type, Executor deliver)>;

// The Avahi daemon's browser (avahi-client on its own threaded poll). Without a running daemon
// it waits for one to appear.
class ServiceBrowser final : public IServiceBrowser {
public:
    ServiceBrowser(const QString& type, Executor deliver);
    ~ServiceBrowser() override;
    ServiceBrowser(const ServiceBrowser&) = delete;
    ServiceBrowser& operator=(const ServiceBrowser&) = delete;

    static ServiceBrowserFactory factory();

    void start() override;
    void cancel() override;

    struct Impl;

private:
    void stop();

    std::shared_ptr<Impl> impl_;
};
