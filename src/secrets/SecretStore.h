#pragma once

#include "base/Result.h"

#include <QString>

#include <mutex>
#include <optional>

// The user's credential store: one secret text per service and account.
class ISecretStore {
public:
    virtual ~ISecretStore() = default;

    // The stored text; none when there is no such item.
    virtual Result<std::optional<QString>> lookup(const QString& service,
                                                  const QString& account) = 0;
    // Creates the item or replaces its secret.
    virtual Result<void> store(const QString& service, const QString& account,
                               const QString& secret) = 0;
    // Removing an item that does not exist succeeds.
    virtual Result<void> remove(const QString& service, const QString& account) = 0;
};

// The Secret Service of the desktop session (gnome-keyring, KWallet...) through libsecret. Each
// call is bounded; once the service could not be reached, calls answer Unavailable for a while
// without asking again, so that a desktop without one costs nothing per call. Error messages
// never hold a secret.
class SecretStore final : public ISecretStore {
public:
    SecretStore() = default;

    static constexpr const char* errorDomain = "SecretStore";
    enum Code { Unavailable = 1, TimedOut = 2, Failed = 3 };
    static constexpr double callLimitSeconds = 5;
    static constexpr double unavailableSeconds = 30;

    Result<std::optional<QString>> lookup(const QString& service, const QString& account) override;
    Result<void> store(const QString& service, const QString& account,
                       const QString& secret) override;
    Result<void> remove(const QString& service, const QString& account) override;

    // At quit, for every store of the process: calls under way are cancelled and waited for at
    // most `waitSeconds`, and none starts after. Whether all had ended.
    static bool endCalls(double waitSeconds);

private:
    // Null while calls may go out; else why they do not.
    std::optional<Error> remembered();
    void remember(const Error& error);

    std::mutex mutex_;
    double unavailableUntil_ = 0;
    bool unavailable_ = false;
    Error lastError_;
};
