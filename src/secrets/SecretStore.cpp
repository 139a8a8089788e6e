// GLib's headers use "signals" as a field name, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "secrets/SecretStore.h"

#include "base/Activity.h"
#include "base/Clock.h"
#include "base/Dispatch.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.murvale.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &value;
}

// One call to libsecret, shared between the caller and the worker that makes it: a caller that
// gives up may leave before the worker is done.
struct Call {
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    gchar* secret = nullptr;

    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
        g_object_unref(cancellable);
        if (error) g_error_free(error);
        if (secret) secret_password_free(secret);
    }
};

Error makeError(SecretStore::Code code, const QString& message) {
    return Error{QString::fromLatin1(SecretStore::errorDomain), code, message};
}

} // namespace

std::optional<Error> SecretStore::remembered() {
    std::lock_guard lock(mutex_);
    if (!unavailable_ || Clock::monotonic() >= unavailableUntil_) {
        unavailable_ = false;
        return std::nullopt;
    }
    return makeError(Unavailable,
                     QStringLiteral("Secret Service unavailable (not asked again yet): ") +
                         lastError_.message);
}

void SecretStore::remember(const Error& error) {
    std::lock_guard lock(mutex_);
    unavailable_ = true;
    unavailableUntil_ = Clock::monotonic() + unavailableSeconds;
    lastError_ = error;
}

namespace {

// Calls that run while the process ends: libsecret would go on inside libgcrypt while the
// process's teardown frees what that uses. The program's way out cancels them and waits a moment
// (SecretStore::endCalls), and none starts after that.
struct InFlight {
    std::mutex mutex;
    std::set<std::shared_ptr<Call>> calls;
    bool ending = false;
    std::optional<TimedWait> drained;
};

// Never destroyed: it is used while the process ends.
InFlight& inFlight() {
    static auto* value = new InFlight;
    return *value;
}

// False once the process ends.
bool enter(const std::shared_ptr<Call>& call) {
    InFlight& f = inFlight();
    std::lock_guard lock(f.mutex);
    if (f.ending) return false;
    f.calls.insert(call);
    return true;
}

void leave(const std::shared_ptr<Call>& call) {
    InFlight& f = inFlight();
    std::lock_guard lock(f.mutex);
    f.calls.erase(call);
    if (f.calls.empty() && f.drained) f.drained->signal();
}

} // namespace

bool SecretStore::endCalls(double waitSeconds) {
    InFlight& f = inFlight();
    TimedWait drained(waitSeconds);
    {
        std::lock_guard lock(f.mutex);
        f.ending = true;
        if (f.calls.empty()) return true;
        for (const auto& call : f.calls)
            g_cancellable_cancel(call->cancellable);
        f.drained = drained;
    }
    return drained.wait();
}

namespace {

// Runs `body` on a worker within the call limit. The error, if any, says whether the service
// could be reached at all.
Result<std::shared_ptr<Call>> bounded(const std::function<void(Call&)>& body) {
    auto call = std::make_shared<Call>();
    TimedWait wait(SecretStore::callLimitSeconds);
    GlobalQueue::async(QoS::UserInitiated, [call, wait, body]() mutable {
        if (!enter(call)) {
            call->error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the program ends");
            wait.signal();
            return;
        }
        {
            // The worker waits on the session bus: outside input.
            Activity::IdleScope idle;
            body(*call);
            if (call->error && !g_cancellable_is_cancelled(call->cancellable)) {
                // libsecret keeps its connection and session with the service that answered
                // first; a service that restarted since knows neither. Start afresh once.
                secret_service_disconnect();
                g_clear_error(&call->error);
                if (call->secret) {
                    secret_password_free(call->secret);
                    call->secret = nullptr;
                }
                body(*call);
            }
        }
        leave(call);
        wait.signal();
    });
    if (!wait.wait()) {
        g_cancellable_cancel(call->cancellable);
        return makeError(SecretStore::TimedOut,
                         QStringLiteral("the Secret Service did not answer within %1 s")
                             .arg(SecretStore::callLimitSeconds));
    }
    if (call->error) {
        const QString message = QString::fromUtf8(call->error->message);
        // The service answered and refused (a locked keyring, a dismissed prompt): it is there.
        const bool answered = call->error->domain == SECRET_ERROR;
        return makeError(answered ? SecretStore::Failed : SecretStore::Unavailable, message);
    }
    return call;
}

} // namespace

Result<std::optional<QString>> SecretStore::lookup(const QString& service, const QString& account) {
    if (auto error = remembered()) return *error;
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    // The worker may outlive this call: it keeps its own copies.
    auto result = bounded([s, a](Call& call) {
        call.secret =
            secret_password_lookup_sync(schema(), call.cancellable, &call.error, "service",
                                        s.constData(), "account", a.constData(), nullptr);
    });
    if (!result) {
        if (result.error().code != Failed) remember(result.error());
        return result.error();
    }
    const Call& call = *result.value();
    if (!call.secret) return std::optional<QString>();
    return std::optional<QString>(QString::fromUtf8(call.secret));
}

Result<void> SecretStore::store(const QString& service, const QString& account,
                                const QString& secret) {
    if (auto error = remembered()) return *error;
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    const QByteArray label = service.toUtf8();
    const QByteArray password = secret.toUtf8();
    auto result = bounded([s, a, label, password](Call& call) {
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                   password.constData(), call.cancellable, &call.error, "service",
                                   s.constData(), "account", a.constData(), nullptr);
    });
    if (!result) {
        if (result.error().code != Failed) remember(result.error());
        return result.error();
    }
    return {};
}

Result<void> SecretStore::remove(const QString& service, const QString& account) {
    if (auto error = remembered()) return *error;
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    auto result = bounded([s, a](Call& call) {
        secret_password_clear_sync(schema(), call.cancellable, &call.error, "service",
                                   s.constData(), "account", a.constData(), nullptr);
    });
    if (!result) {
        if (result.error().code != Failed) remember(result.error());
        return result.error();
    }
    return {};
}
