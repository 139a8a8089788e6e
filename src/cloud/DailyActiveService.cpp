/*
 * Sends one activity ping per day and holds back after failures. reportIfNeeded returns early when
 * today is already stored, a ping is under way or the back-off has not run out; otherwise it sends
 * one, and finished stores the day or sets the next retry time. The fields have no lock and
 * finished runs on the main queue, so reportIfNeeded must be called there too.
 */
#include "cloud/DailyActiveService.h"

#include "base/Clock.h"
#include "base/Dispatch.h"
#include "base/UserDefaults.h"
#include "cloud/NetHealth.h"
#include "core/Log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace {

constexpr double firstBackoff = 600;
constexpr double maxBackoff = 7200;

} // namespace

// The instance has to be owned by a shared_ptr, or weak_from_this in reportIfNeeded would yield an
// empty pointer and the answer would be dropped.
std::shared_ptr<DailyActiveService> DailyActiveService::create(CloudService cloud,
                                                               std::shared_ptr<NetHealth> health) {
    return std::shared_ptr<DailyActiveService>(
        new DailyActiveService(std::move(cloud), std::move(health)));
}

DailyActiveService::DailyActiveService(CloudService cloud, std::shared_ptr<NetHealth> health)
    : d(UserDefaults::standard()), lastFailAt(NetHealth::distantPast),
      nextRetryAt(NetHealth::distantPast), cloud_(std::move(cloud)), health_(std::move(health)) {}

QString DailyActiveService::todayString() {
    // A fixed zone makes the day change at the same moment on all machines, at 16:00 UTC. The
    // system zone serves only when the zone data is missing.
    QTimeZone zone("Asia/Shanghai");
    if (!zone.isValid()) zone = QTimeZone::systemTimeZone();
    const auto msecs = qint64(std::floor(Clock::now() * 1000));
    return QDateTime::fromMSecsSinceEpoch(msecs, zone).toString(QStringLiteral("yyyy-MM-dd"));
}

double DailyActiveService::backoffSeconds(qint64 failStreak) {
    // The exponent is clamped first: a long streak must not overflow the power.
    const qint64 exponent = std::clamp<qint64>(failStreak - 1, 0, 16);
    // Doubles per failure up to the cap: 600, 1200, 2400, 4800, then 7200 instead of 9600.
    return std::min(maxBackoff, firstBackoff * std::exp2(double(exponent)));
}

void DailyActiveService::reportIfNeeded() {
    const QString today = todayString();
    if (d.string(QLatin1String(lastDayKey)) == today) return;
    if (reporting) return;
    // Another request got through since the last failed ping, or the failure was yesterday's:
    // the network is worth a try now.
    if (health_->lastSuccess() > lastFailAt || (!lastFailDay.isEmpty() && lastFailDay != today)) {
        failStreak = 0;
        nextRetryAt = NetHealth::distantPast;
    }
    if (Clock::now() < nextRetryAt) return;
    // Set before sending and cleared only in finished, so calls in between cannot send a second
    // ping.
    reporting = true;
    // The day the ping was sent for counts, not the day its answer arrives.
    cloud_.reportActive(QCoreApplication::applicationVersion(),
                        [weak = weak_from_this(), today](bool ok) {
                            // Moves the answer from the network thread to the main queue; the weak
                            // pointer lets the service be destroyed meanwhile.
                            MainQueue::async([weak, today, ok] {
                                if (auto self = weak.lock()) self->finished(today, ok);
                            });
                        });
}

void DailyActiveService::finished(const QString& day, bool ok) {
    reporting = false;
    if (ok) {
        failStreak = 0;
        nextRetryAt = NetHealth::distantPast;
        d.setString(QLatin1String(lastDayKey), day);
        Log::info(QStringLiteral("日活上报完成（") + day + QStringLiteral("）"));
        return;
    }
    // Raised before the back-off is computed, so the first failure counts as 1 and waits 600 s.
    ++failStreak;
    const double now = Clock::now();
    lastFailAt = now;
    lastFailDay = day;
    nextRetryAt = now + backoffSeconds(failStreak);
}
