/*
 * Lets a test play the network for code that takes a service-browser factory. Each browser locks
 * the hub's mutex to count itself and, once started, to become the one live browser; post() hands
 * events for that browser to its executor. The alive flag, shared with queued events, turns those
 * still waiting into no-ops after the browser is cancelled or destroyed. The hub must outlive the
 * factory and its browsers, which point back to it.
 */
#pragma once

#include "avahi/ServiceBrowser.h"

#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

// Hands out browsers that find what the test announces. Results and states reach a browser
// through its executor, as the real ones do.
class FakeServiceBrowsers {
public:
    ServiceBrowserFactory factory() {
        return [this](const QString& type, Executor deliver) -> std::unique_ptr<IServiceBrowser> {
            return std::make_unique<Browser>(*this, type, std::move(deliver));
        };
    }

    // Browsers made, started and cancelled so far.
    int made() const {
        std::lock_guard lock(mutex_);
        return made_;
    }
    int started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    // Whether a started browser is running now.
    bool running() const {
        std::lock_guard lock(mutex_);
        return live_ && live_->isStarted;
    }
    QStringList types() const {
        std::lock_guard lock(mutex_);
        return types_;
    }

    // The running browser reports this result set; false when none runs.
    bool announce(const QList<ServiceEndpoint>& results) {
        return post([results](IServiceBrowser& b) {
            if (b.onResults) b.onResults(results);
        });
    }
    bool reportState(const QString& state) {
        return post([state](IServiceBrowser& b) {
            if (b.onStateChanged) b.onStateChanged(state);
        });
    }

private:
    struct Browser final : IServiceBrowser {
        Browser(FakeServiceBrowsers& hub, const QString& type, Executor deliver)
            : hub(hub), deliver(std::move(deliver)) {
            std::lock_guard lock(hub.mutex_);
            ++hub.made_;
            hub.types_.append(type);
        }
        ~Browser() override { stop(); }
        // Works once: a second call, or one after cancel(), changes nothing. Starting another
        // browser replaces this one as the target of events.
        void start() override {
            std::lock_guard lock(hub.mutex_);
            if (isStarted || !*alive) return;
            isStarted = true;
            ++hub.started_;
            hub.live_ = this;
        }
        // Only the first call counts and reports. Destruction goes through stop() alone, so it
        // adds nothing to cancelled().
        void cancel() override {
            if (!*alive) return;
            stop();
            {
                std::lock_guard lock(hub.mutex_);
                ++hub.cancelled_;
            }
            // The lock is released by now, so the handler may ask the hub for its counts.
            if (onStateChanged) onStateChanged(QStringLiteral("cancelled"));
        }
        void stop() {
            std::lock_guard lock(hub.mutex_);
            *alive = false;
            if (hub.live_ == this) hub.live_ = nullptr;
        }

        FakeServiceBrowsers& hub;
        Executor deliver;
        // Read and cleared on the executor's thread only.
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        bool isStarted = false;
    };

    bool post(std::function<void(IServiceBrowser&)> event) {
        std::lock_guard lock(mutex_);
        if (!live_) return false;
        Browser* browser = live_;
        // The copied alive keeps the flag readable after the browser is gone, and it is tested
        // before the raw pointer is used. The executor must queue the event, since mutex_ is still
        // held here and a handler that asks the hub would deadlock.
        browser->deliver([browser, alive = browser->alive, event] {
            if (*alive) event(*browser);
        });
        return true;
    }

    mutable std::mutex mutex_;
    int made_ = 0;
    int started_ = 0;
    int cancelled_ = 0;
    QStringList types_;
    Browser* live_ = nullptr;
};
