#pragma once

#include "secrets/SecretStore.h"

#include <QCoreApplication>
#include <QHash>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <mutex>

// A credential store in memory, with switches for the ways a real one fails.
class InMemorySecretStore final : public ISecretStore {
public:
    Result<std::optional<QString>> lookup(const QString& service, const QString& account) override {
        std::lock_guard lock(mutex_);
        calls.append(QStringLiteral("lookup"));
        noteThread();
        if (unavailable) return failure();
        auto it = items_.find(key(service, account));
        if (it == items_.end()) return std::optional<QString>();
        return std::optional<QString>(*it);
    }
    Result<void> store(const QString& service, const QString& account,
                       const QString& secret) override {
        std::lock_guard lock(mutex_);
        calls.append(QStringLiteral("store"));
        noteThread();
        if (unavailable || refuseStore) return failure();
        // Accepted but not kept, as a store that loses what it is given.
        if (!loseStores) items_.insert(key(service, account), secret);
        return {};
    }
    Result<void> remove(const QString& service, const QString& account) override {
        std::lock_guard lock(mutex_);
        calls.append(QStringLiteral("remove"));
        noteThread();
        if (unavailable) return failure();
        items_.remove(key(service, account));
        return {};
    }

    // Direct access for tests, outside the call record.
    std::optional<QString> item(const QString& service, const QString& account = {}) const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(key(service, account));
        return it == items_.end() ? std::nullopt : std::optional<QString>(*it);
    }
    void put(const QString& service, const QString& account, const QString& secret) {
        std::lock_guard lock(mutex_);
        items_.insert(key(service, account), secret);
    }

    // Switches; set them before the calls they should affect.
    bool unavailable = false;
    bool refuseStore = false;
    bool loseStores = false;
    QStringList calls;
    // Calls made on the main thread, which must never wait for a store.
    std::atomic<int> mainThreadCalls{0};

private:
    void noteThread() {
        const QCoreApplication* app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread()) ++mainThreadCalls;
    }

    static QString key(const QString& service, const QString& account) {
        return service + QChar(0) + account;
    }
    static Error failure() {
        return Error{QStringLiteral("SecretStore"), SecretStore::Unavailable,
                     QStringLiteral("no Secret Service")};
    }

    mutable std::mutex mutex_;
    QHash<QString, QString> items_;
};
