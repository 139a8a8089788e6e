/*
 * Runs the update state machine from checking for a version to a finished download. check obtains
 * a manifest from the cloud service or from an address in the user defaults, applyCheck stores it
 * and decides between latest and available, and startDownload fetches its zip and passes it on to
 * verifyAndStage. Network callbacks hold only a weak reference and post to the main queue, where
 * the flags and the manifest are touched. Phase changes go through transition, which also notifies
 * the listener.
 */
#include "settings/UpdateService.h"

#include "base/Clock.h"
#include "base/Dispatch.h"
#include "base/JsonFields.h"
#include "base/UserDefaults.h"
#include "cloud/NoticeService.h"
#include "core/AppPaths.h"
#include "core/Log.h"
#include "net/UrlLoader.h"
#include "settings/InstallBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cmath>

#ifndef MURVALE_UPDATE_PUBLIC_KEY
#error "MURVALE_UPDATE_PUBLIC_KEY names the key that signs update packages"
#endif

// A new phase needs its own case here; a value without one yields a null string.
QString IUpdateService::State::phaseName() const {
    switch (phase) {
    case Phase::idle:
        return QStringLiteral("idle");
    case Phase::checking:
        return QStringLiteral("checking");
    case Phase::latest:
        return QStringLiteral("latest");
    case Phase::available:
        return QStringLiteral("available");
    case Phase::downloading:
        return QStringLiteral("downloading");
    case Phase::downloaded:
        return QStringLiteral("downloaded");
    case Phase::installing:
        return QStringLiteral("installing");
    case Phase::failed:
        return QStringLiteral("failed");
    }
    return QString();
}

namespace {

// A piece that is a whole decimal integer within range (an optional sign, then digits) counts as
// that number; any other piece, such as "2-beta", counts as 0.
qint64 decimalOrZero(const QString& piece) {
    qsizetype i = 0;
    const bool negative = piece.startsWith(u'-');
    if (negative || piece.startsWith(u'+')) i = 1;
    // Empty text or a lone sign has no digits and counts as 0.
    if (i >= piece.size()) return 0;
    quint64 magnitude = 0;
    // The negative range reaches one further than the positive: 2^63 against 2^63 - 1.
    const quint64 limit = negative ? quint64(1) << 63 : (quint64(1) << 63) - 1;
    for (; i < piece.size(); ++i) {
        const char16_t c = piece.at(i).unicode();
        if (c < u'0' || c > u'9') return 0;
        const quint64 digit = c - u'0';
        // Tests before multiplying, so magnitude cannot overflow. With 922337203685477580 read so
        // far, a 7 passes, since (limit - 7) / 10 is the same number; an 8 gives a bound one
        // lower, and the piece counts as 0.
        if (magnitude > (limit - digit) / 10) return 0;
        magnitude = magnitude * 10 + digit;
    }
    // Negating as unsigned keeps -2^63 representable without signed overflow.
    return negative ? qint64(0 - magnitude) : qint64(magnitude);
}

} // namespace

QString UpdateService::builtInPublicKey() {
    return QStringLiteral(MURVALE_UPDATE_PUBLIC_KEY);
}

// The service has to be owned by a shared_ptr: without one weak_from_this is empty and every
// queued callback would silently do nothing. The constructor is private, so make_shared cannot be
// used.
std::shared_ptr<UpdateService> UpdateService::create(Environment environment) {
    return std::shared_ptr<UpdateService>(new UpdateService(std::move(environment)));
}

UpdateService::UpdateService(Environment environment)
    : env_(std::move(environment)), d_(UserDefaults::standard()) {}

// Removes surrounding space and one leading "v" or "V": " v1.2 " becomes "1.2". A single character
// is left alone, so "v" stays "v".
QString UpdateService::normalizedVersion(const QString& version) {
    const QString trimmed = version.trimmed();
    if (trimmed.size() <= 1) return trimmed;
    return trimmed.startsWith(u'v', Qt::CaseInsensitive) ? trimmed.mid(1) : trimmed;
}

// Compares piece by piece as numbers, with missing pieces as 0. "1.10" beats "1.9" because 10 > 9,
// and "1.2" equals "1.2.0", so neither is newer. A suffix zeroes its piece: "1.3-beta" reads as 1,
// 0 and is older than "1.2".
bool UpdateService::isNewer(const QString& version, const QString& other) {
    auto numbers = [](const QString& text) {
        QList<qint64> list;
        for (const QString& piece : normalizedVersion(text).split(u'.', Qt::SkipEmptyParts))
            list.append(decimalOrZero(piece));
        return list;
    };
    const QList<qint64> a = numbers(version);
    const QList<qint64> b = numbers(other);
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        const qint64 x = i < a.size() ? a[i] : 0;
        const qint64 y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

QString UpdateService::currentVersion() const {
    return normalizedVersion(env_.version);
}

QString UpdateService::updateDir() {
    return AppPaths::supportDir() + QStringLiteral("/Update");
}
QString UpdateService::downloadedPath() {
    return updateDir() + QStringLiteral("/downloaded.zip");
}
QString UpdateService::zipPath() {
    return updateDir() + QStringLiteral("/Murvale-Update.zip");
}
QString UpdateService::stageDir() {
    return updateDir() + QStringLiteral("/stage");
}
QString UpdateService::backupPath() {
    return updateDir() + QStringLiteral("/backup-Murvale");
}
QString UpdateService::scriptPath() {
    return updateDir() + QStringLiteral("/swap.sh");
}

// May be called from any thread. Off the main thread it posts itself and returns before state_ has
// changed; the posted change is dropped if the service is gone by then.
void UpdateService::transition(const State& state) {
    if (!MainQueue::isCurrent()) {
        MainQueue::async([weak = weak_from_this(), state] {
            if (auto self = weak.lock()) self->transition(state);
        });
        return;
    }
    // Set before the call so that a listener reading state() sees the new value.
    state_ = state;
    if (onChanged) onChanged();
}

void UpdateService::checkIfOlderThan(double seconds) {
    const double last = d_.doubleValue(QString::fromLatin1(lastCheckKey));
    // The stored time moves only when a check succeeds, so after a failure the next trigger tries
    // again.
    if (Clock::now() - last >= seconds) check(false);
}

double UpdateService::nextStaleCheckAt() const {
    const double last = d_.doubleValue(QString::fromLatin1(lastCheckKey));
    // Never in the past: with a last check at 100000 the next is due at 186400, but if it is
    // already 200000 the answer is 200000.
    return std::max(Clock::now(), last + timerStaleSeconds);
}

void UpdateService::checkOnPopoverOpen() {
    checkIfOlderThan(popoverStaleSeconds);
}

void UpdateService::checkIfStale() {
    checkIfOlderThan(timerStaleSeconds);
}

// Call on the main thread, as it reads and sets plain members. force only overrides the available
// phase; a running check, a download, a staged package or an install still blocks it.
void UpdateService::check(bool force) {
    using Phase = State::Phase;
    const Phase phase = state_.phase;
    if ((!force && phase == Phase::available) || checking_ || phase == Phase::downloading ||
        phase == Phase::downloaded || phase == Phase::installing)
        return;
    // This flag, not the checking phase, keeps a second check out. It is set before the transition
    // because the listener could call check again, and applyCheck clears it.
    checking_ = true;
    transition(State::of(Phase::checking));
    Log::info(QStringLiteral("自动更新：开始检查更新"));

    // Both sources report through this one callback, so the result is applied on the main queue
    // whichever thread delivers it.
    auto apply = [weak = weak_from_this()](const Result<AppUpdate>& result) {
        MainQueue::async([weak, result] {
            if (auto self = weak.lock()) self->applyCheck(result);
        });
    };
    const QString address = d_.string(QString::fromLatin1(manifestURLKey));
    const QUrl url(address, QUrl::StrictMode);
    // The scheme is tested separately because a relative address is a valid QUrl too. An unusable
    // address falls through to the cloud service instead of failing the check.
    if (!address.isEmpty() && url.isValid() && !url.scheme().isEmpty()) {
        fetchTestManifest(url, apply);
        return;
    }
    env_.cloud.fetchAppUpdate([apply](const CloudResult<AppUpdate>& result) {
        if (result) {
            apply(result.value());
        } else {
            apply(static_cast<const Error&>(result.error()));
        }
    });
}

void UpdateService::fetchTestManifest(const QUrl& url,
                                      std::function<void(const Result<AppUpdate>&)> done) {
    HttpRequest request;
    request.url = url;
    request.timeout = testManifestTimeout;
    request.maxBodyBytes = CloudService::maxReplyBytes;
    UrlLoader::shared().send(request, [done = std::move(done)](const HttpResponse& response) {
        if (!response.transportOk()) {
            done(Error{QString::fromLatin1(CloudService::transportDomain), response.errorCode,
                       response.errorMessage});
            return;
        }
        // The status is not looked at: any body that is a manifest is one.
        const QJsonDocument document = QJsonDocument::fromJson(response.body);
        if (!document.isObject()) {
            done(Error{QString::fromLatin1(errorDomain), 1, QStringLiteral("测试清单解析失败")});
            return;
        }
        const QJsonObject o = document.object();
        using JsonFields::text;
        // The values are matched to AppUpdate's members by position, so their order must follow
        // its declaration. A size that is missing or not an integer becomes 0.
        done(AppUpdate{text(o, QStringLiteral("version")), text(o, QStringLiteral("level")),
                       text(o, QStringLiteral("note")), text(o, QStringLiteral("zip_url")),
                       text(o, QStringLiteral("sha256")),
                       JsonFields::integer(o.value(QStringLiteral("size"))).value_or(0),
                       text(o, QStringLiteral("signature"))});
    });
}

void UpdateService::applyCheck(const Result<AppUpdate>& result) {
    // Cleared on success and failure alike; otherwise no later check could start.
    checking_ = false;
    if (!result) {
        // Set before the transition so that the listener can already tell a failed check from a
        // failed download. The earlier manifest and check time are kept.
        failureWasCheck_ = true;
        Log::info(QStringLiteral("自动更新：检查失败 ") + result.error().message);
        transition(State::failed(QStringLiteral("检查更新失败，请稍后再试")));
        return;
    }
    failureWasCheck_ = false;
    const AppUpdate& manifest = result.value();
    manifest_ = manifest;
    d_.setDouble(QString::fromLatin1(lastCheckKey), Clock::now());
    // A newer version without a download address is treated as up to date, as there would be
    // nothing to fetch.
    if (!manifest.zipURL.isEmpty() && isNewer(manifest.version, currentVersion())) {
        Log::info(QStringLiteral("自动更新：检查完成，有新版 ") + manifest.version);
        transition(State::of(State::Phase::available));
        env_.syncUpdateNotice(manifest);
    } else {
        Log::info(QStringLiteral("自动更新：检查完成，已是最新版"));
        transition(State::of(State::Phase::latest));
        env_.syncUpdateNotice(std::nullopt);
    }
}

void UpdateService::startDownload() {
    using Phase = State::Phase;
    // The failed phase is accepted so that a retry can use the manifest kept from the last
    // successful check. An unusable address returns without changing the phase.
    if ((state_.phase != Phase::failed && state_.phase != Phase::available) || !manifest_) return;
    const QUrl url(manifest_->zipURL, QUrl::StrictMode);
    if (manifest_->zipURL.isEmpty() || !url.isValid() || url.scheme().isEmpty()) return;
    // -1 matches no real percentage, so the first progress report always gets through.
    lastPct_ = -1;
    downloadRunning_ = true;
    transition(State::downloading(0));

    // The body lands in the update folder straight away, so nothing of it is written elsewhere.
    QDir().mkpath(updateDir());
    HttpRequest request;
    request.url = url;
    request.timeout = downloadIdleTimeout;
    request.deadline = downloadDeadline;
    request.maxBodyBytes = packageMaxBytes;
    const auto weak = weak_from_this();
    UrlLoader::shared().download(
        request, downloadedPath() + QStringLiteral(".part"),
        [weak](qint64 written, qint64 total) {
            // -1 stands for an unknown total.
            const double fraction = total >= 1 ? double(written) / double(total) : -1;
            MainQueue::async([weak, fraction] {
                if (auto self = weak.lock()) self->downloadProgressed(fraction);
            });
        },
        [weak](const HttpResponse& response) {
            MainQueue::async([weak, response] {
                if (auto self = weak.lock()) self->downloadEnded(response);
            });
        });
}

void UpdateService::downloadProgressed(double fraction) {
    // Progress still queued after the end is dropped; it would otherwise put the phase back to
    // downloading over the final result.
    if (!downloadRunning_) return;
    const auto pct = qint64(std::trunc(fraction * 100));
    // Publishes once per whole percent: 0.421 and 0.429 both give 42, so the second is skipped.
    // With an unknown total every report is published.
    if (fraction < 0 || pct != lastPct_) {
        lastPct_ = pct;
        transition(State::downloading(fraction));
    }
}

void UpdateService::downloadEnded(const HttpResponse& response) {
    if (!downloadRunning_) return;
    downloadRunning_ = false;
    // Only the transfer is judged here; whether the body is the right package is left to the hash
    // and signature checks.
    if (!response.transportOk()) {
        transition(State::failed(QStringLiteral("下载失败：") + response.errorMessage));
        return;
    }
    const QString part = downloadedPath() + QStringLiteral(".part");
    QDir().mkpath(updateDir());
    // QFile::rename does not replace an existing file, so an earlier download has to go first.
    QFile::remove(downloadedPath());
    if (!QFile::rename(part, downloadedPath())) {
        QFile::remove(part);
        transition(State::failed(QStringLiteral("更新包保存失败")));
        return;
    }
    // The phase stays at downloading while the package is verified, which keeps check and
    // startDownload out until the result arrives.
    verifyAndStage(downloadedPath());
}
