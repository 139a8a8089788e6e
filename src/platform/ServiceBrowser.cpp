/*
 * Browses for a DNS-SD service type through Avahi and keeps the resolved services as a list. The
 * client's state callback starts the browser, the browser opens one resolver per announcement, and
 * each resolver fills in the endpoint of its entry. A change to the resolved endpoints makes
 * publish() build the whole result set again. States and results leave the poll thread through the
 * executor, holding the Impl weakly and checking its owner, so deliveries still queued after
 * stop() do nothing. Stopping is final: the owner is cleared and never set again.
 */
#include "avahi/ServiceBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <net/if.h>

#include <algorithm>
#include <optional>
#include <vector>

// Avahi's callbacks run on its poll thread with the poll locked; everything they touch below is
// touched only there, or after the poll thread has stopped.
struct ServiceBrowser::Impl : std::enable_shared_from_this<ServiceBrowser::Impl> {
    // One announcement of a service: Avahi reports each one per interface and protocol.
    struct Found {
        AvahiIfIndex interface = AVAHI_IF_UNSPEC;
        AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
        QByteArray name;
        QByteArray type;
        QByteArray domain;
        // Identifies the entry when resolved() is called. The client owns it, so freeing the
        // client frees it too.
        AvahiServiceResolver* resolver = nullptr;
        // Empty until the service resolves, and again after a later failure; publish() skips such
        // entries.
        std::optional<ServiceEndpoint> endpoint;

        // All five values must match: the same service seen on two interfaces, or over both IPv4
        // and IPv6, makes separate entries.
        bool same(AvahiIfIndex i, AvahiProtocol p, const char* n, const char* t,
                  const char* d) const {
            return interface == i && protocol == p && name == n && type == t && domain == d;
        }
    };

    QByteArray type;
    Executor deliver;
    // Read and cleared only through `deliver`.
    ServiceBrowser* owner = nullptr;

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    std::vector<Found> found;
    QString lastState;

    // Drops a state equal to the last one, so repeated Avahi events reach the owner once.
    void report(const QString& state) {
        if (state == lastState) return;
        lastState = state;
        deliver([weak = weak_from_this(), state] {
            auto self = weak.lock();
            if (self && self->owner && self->owner->onStateChanged)
                self->owner->onStateChanged(state);
        });
    }

    void publish() {
        // One entry per service; an IPv4 address is preferred, since a link-local IPv6 one only
        // works on the interface that found it.
        QList<ServiceEndpoint> results;
        for (const Found& f : found) {
            if (!f.endpoint) continue;
            auto same = std::find_if(results.begin(), results.end(), [&](const ServiceEndpoint& e) {
                return e.name == f.endpoint->name && e.type == f.endpoint->type &&
                       e.domain == f.endpoint->domain;
            });
            if (same == results.end()) {
                results.append(*f.endpoint);
            } else if (same->address.protocol() != QAbstractSocket::IPv4Protocol &&
                       f.endpoint->address.protocol() == QAbstractSocket::IPv4Protocol) {
                *same = *f.endpoint;
            }
        }
        deliver([weak = weak_from_this(), results] {
            auto self = weak.lock();
            if (self && self->owner && self->owner->onResults) self->owner->onResults(results);
        });
    }

    // With AVAHI_CLIENT_NO_FAIL a missing daemon is not an error: the client is created in the
    // connecting state and moves on when the daemon appears.
    void connectClient() {
        int error = 0;
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                  &Impl::clientChanged, this, &error);
        if (!client)
            report(QStringLiteral("failed(%1)").arg(QString::fromUtf8(avahi_strerror(error))));
    }

    // Takes the client as a parameter because the first state callback can come from inside
    // avahi_client_new, before the `client` member is set.
    void startBrowsing(AvahiClient* c) {
        // Several client states lead here, for example registering and then running; one browser
        // serves them all.
        if (browser) return;
        browser =
            avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.constData(),
                                      nullptr, AvahiLookupFlags(0), &Impl::browsed, this);
        if (!browser) {
            report(QStringLiteral("failed(%1)")
                       .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(c)))));
            return;
        }
        report(QStringLiteral("ready"));
    }

    static void clientChanged(AvahiClient* c, AvahiClientState state, void* data) {
        auto* self = static_cast<Impl*>(data);
        switch (state) {
        // The daemon can be reached in all three states. Registering and collision concern the
        // host's own name, which browsing does not depend on.
        case AVAHI_CLIENT_S_RUNNING:
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            self->startBrowsing(c);
            break;
        case AVAHI_CLIENT_CONNECTING:
            self->report(QStringLiteral("waiting(Avahi daemon not running)"));
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: start over and wait for it to come back. Freeing the
                // client here is how Avahi's own tools do it.
                self->report(QStringLiteral("waiting(Avahi daemon disconnected)"));
                avahi_client_free(c);
                self->client = nullptr;
                self->browser = nullptr;
                // The resolvers went with the client, so their pointers are dropped here and must
                // not be freed again.
                for (Found& f : self->found)
                    f.resolver = nullptr;
                self->found.clear();
                self->connectClient();
            } else {
                self->report(QStringLiteral("failed(%1)")
                                 .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(c)))));
            }
            break;
        }
    }

    static void browsed(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* data) {
        auto* self = static_cast<Impl*>(data);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            // An announcement reported twice keeps its first entry; a second one would open
            // another resolver for it.
            for (const Found& f : self->found)
                if (f.same(interface, protocol, name, type, domain)) return;
            Found f;
            f.interface = interface;
            f.protocol = protocol;
            f.name = name;
            f.type = type;
            f.domain = domain;
            // The protocol given after the domain leaves the address family open, so either kind
            // of address may come back.
            f.resolver = avahi_service_resolver_new(
                avahi_service_browser_get_client(b), interface, protocol, name, type, domain,
                AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &Impl::resolved, self);
            // Kept only with a resolver, since resolved() finds its entry by that pointer.
            if (f.resolver) self->found.push_back(std::move(f));
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            auto it = std::find_if(self->found.begin(), self->found.end(), [&](const Found& f) {
                return f.same(interface, protocol, name, type, domain);
            });
            if (it == self->found.end()) return;
            // Read before the erase, which invalidates the iterator. An entry that never resolved
            // was not in the results, so its removal needs no publish.
            const bool wasResolved = it->endpoint.has_value();
            if (it->resolver) avahi_service_resolver_free(it->resolver);
            self->found.erase(it);
            if (wasResolved) self->publish();
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            self->report(QStringLiteral("failed(%1)")
                             .arg(QString::fromUtf8(avahi_strerror(
                                 avahi_client_errno(avahi_service_browser_get_client(b))))));
            break;
        // Nothing waits for the end of a batch: results go out as each service resolves.
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    // May run more than once for a resolver, since it stays open until its entry is removed or the
    // client is freed; a later call can change or withdraw the endpoint.
    static void resolved(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type,
                         const char* domain, const char*, const AvahiAddress* address,
                         uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* data) {
        auto* self = static_cast<Impl*>(data);
        auto it = std::find_if(self->found.begin(), self->found.end(),
                               [r](const Found& f) { return f.resolver == r; });
        if (it == self->found.end()) return;
        if (event != AVAHI_RESOLVER_FOUND || !address) {
            // Not reachable as announced: the service stays out of the results until it
            // resolves.
            if (it->endpoint) {
                it->endpoint.reset();
                self->publish();
            }
            return;
        }
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        ServiceEndpoint endpoint;
        endpoint.name = QString::fromUtf8(name);
        endpoint.type = QString::fromUtf8(type);
        endpoint.domain = QString::fromUtf8(domain);
        char interfaceName[IF_NAMESIZE] = {};
        // AVAHI_IF_UNSPEC is negative and names no interface, so the name stays empty then, as it
        // does when the lookup fails.
        if (interface >= 0 && if_indextoname(unsigned(interface), interfaceName))
            endpoint.interfaceName = QString::fromUtf8(interfaceName);
        endpoint.address = QHostAddress(QString::fromLatin1(text));
        // A link-local IPv6 address is only usable together with its interface: fe80::1 found on
        // eth0 becomes fe80::1%eth0.
        if (protocol == AVAHI_PROTO_INET6 && endpoint.address.isLinkLocal())
            endpoint.address.setScopeId(endpoint.interfaceName);
        endpoint.port = port;
        // An answer equal to the stored one is not published again.
        if (it->endpoint == endpoint) return;
        it->endpoint = endpoint;
        self->publish();
    }
};

ServiceBrowser::ServiceBrowser(const QString& type, Executor deliver)
    : impl_(std::make_shared<Impl>()) {
    impl_->type = type.toUtf8();
    impl_->deliver = std::move(deliver);
    impl_->owner = this;
}

ServiceBrowser::~ServiceBrowser() {
    stop();
}

ServiceBrowserFactory ServiceBrowser::factory() {
    return [](const QString& type, Executor deliver) -> std::unique_ptr<IServiceBrowser> {
        return std::make_unique<ServiceBrowser>(type, std::move(deliver));
    };
}

// Does nothing while the poll exists, or once the browser has been stopped.
void ServiceBrowser::start() {
    if (impl_->poll || !impl_->owner) return;
    impl_->poll = avahi_threaded_poll_new();
    if (!impl_->poll) {
        impl_->report(QStringLiteral("failed(%1)")
                          .arg(QString::fromUtf8(avahi_strerror(AVAHI_ERR_NO_MEMORY))));
        return;
    }
    // The client reports its first state from inside its creation, before the poll runs.
    impl_->connectClient();
    avahi_threaded_poll_start(impl_->poll);
}

// Reports "cancelled" by a direct call, because stop() has cleared the owner and a delivery
// through the executor would be dropped. A second call returns early and reports nothing.
void ServiceBrowser::cancel() {
    if (!impl_->owner) return;
    stop();
    if (onStateChanged) onStateChanged(QStringLiteral("cancelled"));
}

// The order matters. Clearing the owner silences queued deliveries, stopping the poll thread ends
// Avahi's callbacks, and only then can the client be freed, followed by the poll it runs on. Must
// not be called from the poll thread, which it waits for. Without a poll only the owner is
// cleared, so calling it again from the destructor does no harm.
void ServiceBrowser::stop() {
    impl_->owner = nullptr;
    if (impl_->poll) {
        avahi_threaded_poll_stop(impl_->poll);
        // Frees the browser and the resolvers with it.
        if (impl_->client) avahi_client_free(impl_->client);
        avahi_threaded_poll_free(impl_->poll);
        impl_->poll = nullptr;
        impl_->client = nullptr;
        impl_->browser = nullptr;
        impl_->found.clear();
    }
}
