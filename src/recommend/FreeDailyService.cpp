/*
 * Keeps one featured album in memory and in a small file, and asks the cloud for a new one when
 * the stored date is not today's. A refresh passes the settings, date, backoff and in-flight
 * checks, then sends a request whose reply is brought back to the main queue. There a failure sets
 * the next retry time, while a success replaces the album, saves it, tells the listener and starts
 * the cover lookup. The cover arrives later and triggers a second notification.
 */
#include "recommend/FreeDailyService.h"

#include "base/Clock.h"
#include "base/Dispatch.h"
#include "base/JsonFile.h"
#include "cloud/FreeTodayWire.h"
#include "cloud/IntroService.h"
#include "core/AlbumKey.h"
#include "core/AppPaths.h"
#include "core/Log.h"
#include "covers/CoverService.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace {

// Year and text are left out, so a reply that merely rewords the text keeps the cover already
// loaded.
bool sameAlbum(const IFreeDailyService::Daily& a, const IFreeDailyService::Daily& b) {
    return a.date == b.date && a.artist == b.artist && a.album == b.album;
}

QTimeZone shanghai() {
    static const QTimeZone zone = [] {
        QTimeZone named(QByteArrayLiteral("Asia/Shanghai"));
        // Without the time-zone database: the zone has kept UTC+8 without summer time since 1991.
        return named.isValid() ? named : QTimeZone(8 * 3600);
    }();
    return zone;
}

} // namespace

// Both times start in the distant past, so no backoff holds up the first refresh.
FreeDailyService::FreeDailyService(QString path, CloudService& cloud, NetHealth& health,
                                   CoverService& covers, const RecommendSettings& settings)
    : path_(std::move(path)), cloud_(cloud), health_(health), covers_(covers), settings_(settings),
      lastFailAt_(NetHealth::distantPast), nextRetryAt_(NetHealth::distantPast) {
    load();
}

// The date turns over at midnight in Shanghai, whatever the local zone: 20:00 UTC on the 1st is
// already 04:00 on the 2nd.
QString FreeDailyService::todayString() {
    const auto msecs = qint64(std::floor(Clock::now() * 1000));
    return QDateTime::fromMSecsSinceEpoch(msecs, shanghai()).toString(QStringLiteral("yyyy-MM-dd"));
}

QJsonObject FreeDailyService::toJson(const Daily& daily) {
    return QJsonObject{
        {QStringLiteral("date"), daily.date},   {QStringLiteral("artist"), daily.artist},
        {QStringLiteral("album"), daily.album}, {QStringLiteral("year"), daily.year},
        {QStringLiteral("text"), daily.text},
    };
}

std::optional<IFreeDailyService::Daily> FreeDailyService::fromJson(const QJsonObject& object) {
    Daily daily;
    // Pairs each key with the member it fills, so the loop can check and store in one pass; the
    // first value that is missing or not a string rejects the whole object.
    const std::pair<const char*, QString*> fields[] = {
        {"date", &daily.date}, {"artist", &daily.artist}, {"album", &daily.album},
        {"year", &daily.year}, {"text", &daily.text},
    };
    for (const auto& [name, field] : fields) {
        const QJsonValue value = object.value(QLatin1String(name));
        if (!value.isString()) return std::nullopt;
        *field = value.toString();
    }
    return daily;
}

void FreeDailyService::load() {
    const JsonFile file(path_);
    const Result<QJsonObject> loaded = file.load();
    if (!loaded) return;
    const auto daily = fromJson(loaded.value());
    if (!daily) {
        // Reached when the file parsed as an object but lacks a needed field; a load that fails
        // returns above and leaves the file alone.
        file.setAside();
        return;
    }
    // Another day's album stays in the file until the next fetch replaces it.
    if (daily->date == todayString()) today_ = daily;
}

void FreeDailyService::write(const Daily& daily) {
    // A day's cache: a plain write, since a torn file only costs one more fetch.
    QFile file(path_);
    // A failed open is ignored: the album is still served from memory, and the next start has to
    // fetch again.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(QJsonDocument(toJson(daily)).toJson(QJsonDocument::Compact));
}

// Does not check the date: past midnight the previous album is returned until a new reply replaces
// it.
std::optional<IFreeDailyService::Daily> FreeDailyService::today() const {
    return today_;
}

std::optional<QImage> FreeDailyService::coverImage() const {
    return coverImage_;
}

// Leaves the time and day of the last failure in place, as refreshIfNeeded() compares against
// them.
void FreeDailyService::endBackoff() {
    failStreak_ = 0;
    nextRetryAt_ = NetHealth::distantPast;
}

void FreeDailyService::refreshIfNeeded() {
    if (!settings_.recommendEnabled()) return;
    const QString day = todayString();
    if (today_ && today_->date == day) {
        // The album is current but its cover has not arrived, so each refresh tries the cover
        // again without a new album request.
        if (!coverImage_) warmCover();
        return;
    }
    // A wait earned yesterday does not delay the new day's first request.
    if (!lastFailDay_.isEmpty() && lastFailDay_ != day) endBackoff();
    // Any reply the web client counted as a success since our last failure.
    if (health_.lastSuccess() > lastFailAt_) endBackoff();
    // Comes after both resets, so a cleared wait takes effect in this same call; the flag allows
    // one request at a time.
    if (Clock::now() < nextRetryAt_ || fetching_) return;

    fetching_ = true;
    // The callback holds a weak reference to alive_, so a pending request does not prolong the
    // service's life, and `this` is used only after the check on the main queue.
    cloud_.fetchFreeToday(
        [this, alive = std::weak_ptr<int>(alive_)](const CloudResult<FreeToday>& result) {
            MainQueue::async([this, alive, result] {
                if (alive.lock()) handleResult(result);
            });
        });
}

void FreeDailyService::handleResult(const CloudResult<FreeToday>& result) {
    fetching_ = false;
    if (!result.ok()) {
        // Raised before the wait is worked out, so the first failure gives 2^0 and waits 600 s;
        // the fifth would give 9600 and is capped at 7200.
        ++failStreak_;
        lastFailAt_ = Clock::now();
        lastFailDay_ = todayString();
        // 600, 1200, 2400, 4800, then 7200 s; the doubling stops before it could overflow.
        const double backoff = std::min(
            maxBackoffSeconds, firstBackoffSeconds * std::exp2(std::min(failStreak_, 8) - 1));
        nextRetryAt_ = lastFailAt_ + backoff;
        Log::info(QStringLiteral("今日好碟拉取失败：") + result.error().message);
        return;
    }

    endBackoff();
    const FreeToday& reply = result.value();
    const Daily daily{reply.date, reply.artist, reply.album, reply.year,
                      IntroService::normalizeParagraphs(reply.text)};
    // Cleared before the listener runs, so it cannot see the new album paired with the old cover.
    if (!today_ || !sameAlbum(*today_, daily)) coverImage_.reset();
    today_ = daily;
    write(daily);
    Log::info(QStringLiteral("今日好碟：") + daily.artist + QStringLiteral("《") + daily.album +
              QStringLiteral("》（") + daily.date + QStringLiteral("）"));
    if (onUpdated) onUpdated();
    warmCover();
}

void FreeDailyService::warmCover() {
    if (!today_) return;
    const Daily wanted = *today_;
    // Noted before the request, under the spelling the service sent; the callback may add the
    // catalogue's spelling.
    covers_.noteDailyCoverKey(albumKey(wanted.artist, wanted.album));
    // Captured by itself so the callback can note the key without going through `this`, which may
    // be gone by then.
    CoverService* covers = &covers_;
    covers_.cover(wanted.artist, wanted.album, wanted.year,
                  [this, alive = std::weak_ptr<int>(alive_), wanted,
                   covers](std::optional<QImage> image, std::optional<AlbumMeta> meta) {
                      if (!image) return;
                      // The catalogue may spell the album differently: its cover is filed under
                      // that key.
                      if (meta) covers->noteDailyCoverKey(albumKey(meta->artist, meta->album));
                      MainQueue::async([this, alive, wanted, image] {
                          if (!alive.lock()) return;
                          // A cover for an album that has since been replaced is dropped.
                          if (!today_ || !sameAlbum(*today_, wanted)) return;
                          coverImage_ = image;
                          if (onUpdated) onUpdated();
                      });
                  });
}
