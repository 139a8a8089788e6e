/*
 * Finds album metadata through the iTunes search and lookup endpoints. Requests go out through
 * fetchData, either directly or by way of fetchDataPaced, which spaces their starts using state
 * shared by all paced callers. Album replies are reduced to JSON objects and judged by
 * scoreResults, which picks one candidate or refuses them all. The CN route takes two requests,
 * one for the artist's ids and one for that artist's albums. Most functions return nothing both
 * for a failed request and for no match; probeArtistCN and verifyCN keep the two apart.
 */
#include "covers/ITunesService.h"

#include "base/Clock.h"
#include "base/JsonFields.h"
#include "core/ServiceAddress.h"
#include "core/UsageLog.h"
#include "net/UrlLoader.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <mutex>

namespace ITunesService {

namespace {

using JsonFields::text;

std::optional<QString> optionalText(const QJsonObject& object, const QString& key) {
    return JsonFields::optionalText(object.value(key));
}

std::optional<qint64> integer(const QJsonObject& object, const QString& key) {
    return JsonFields::integer(object.value(key));
}

// The "results" array of a reply body: nothing when the body is not an object holding one.
std::optional<QList<QJsonObject>> resultsOf(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // Bytes that do not parse give a null document, which fails this test too.
    if (!document.isObject()) return std::nullopt;
    const QJsonValue results = document.object().value(QStringLiteral("results"));
    if (!results.isArray()) return std::nullopt;
    QList<QJsonObject> out;
    for (const QJsonValue& item : results.toArray()) {
        if (item.isObject()) out.append(item.toObject());
    }
    return out;
}

// A date such as 1999-05-01 gives 1999. Anything shorter than four characters gives an empty
// string, which means the year is unknown.
QString yearOf(const QJsonObject& result) {
    const QString date = text(result, QStringLiteral("releaseDate"));
    return date.size() >= 4 ? date.left(4) : QString();
}

AlbumMeta metaOf(const QJsonObject& result) {
    AlbumMeta meta;
    meta.artist = text(result, QStringLiteral("artistName"));
    meta.album = text(result, QStringLiteral("collectionName"));
    meta.year = yearOf(result);
    // The reply names a small picture, and the larger one is asked for by changing the size within
    // the address. An address without that size part stays as it is.
    meta.artwork600 = optionalText(result, QStringLiteral("artworkUrl100"));
    if (meta.artwork600)
        meta.artwork600->replace(QStringLiteral("100x100bb"), QStringLiteral("600x600bb"));
    meta.amURL = optionalText(result, QStringLiteral("collectionViewUrl"));
    // A missing count becomes 0, which CoverService treats as unknown.
    meta.trackCount = integer(result, QStringLiteral("trackCount")).value_or(0);
    return meta;
}

// The interval matters only for paced requests. An address that could not be built looks like a
// failed request to the callers.
std::optional<QByteArray> fetch(const Result<QUrl>& url, double timeout, bool paced,
                                double interval) {
    if (!url) return std::nullopt;
    return paced ? fetchDataPaced(url.value(), timeout, interval) : fetchData(url.value(), timeout);
}

// Guards lastPacedCall and pacedOn. As a function-local static, the lock is created on first use,
// even when several threads arrive together.
std::mutex& paceLock() {
    static std::mutex lock;
    return lock;
}
// Start time of the latest reserved request, which may lie in the future while its caller is still
// sleeping.
std::optional<double> lastPacedCall;
// Held weakly, so that pacing does not keep a time source alive.
std::weak_ptr<TimeSource> pacedOn;

} // namespace

QString serviceBase() {
    return ServiceAddress::resolve("MURVALE_ITUNES_BASE", QStringLiteral("iTunesBaseURL"),
                                   QStringLiteral("https://itunes.apple.com"));
}

std::optional<QByteArray> fetchData(const QUrl& url, double timeout) {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    const QString host = url.host().isEmpty() ? QStringLiteral("?") : url.host();
    // Only the length of the encoded address is counted as sent, not the request headers.
    const qint64 bytesOut = url.toString(QUrl::FullyEncoded).toUtf8().size();
    // Counted from the loader's side so that a body arriving after the wait still shows.
    const HttpResponse response =
        UrlLoader::shared().fetch(request, timeout + 1.0, [host, bytesOut](const HttpResponse& r) {
            // The values are captured by copy because this may run after fetchData has returned.
            if (r.transportOk()) UsageLog::shared().net(host, r.body.size(), bytesOut);
        });
    // Only the transport is judged here. A body of the wrong kind is turned away later, when it
    // fails to decode as JSON or as an image.
    if (!response.transportOk()) return std::nullopt;
    return response.body;
}

// Reserves a start time under the lock, then sleeps and fetches outside it. All paced callers
// share one timeline, whatever interval they pass.
std::optional<QByteArray> fetchDataPaced(const QUrl& url, double timeout, double minInterval) {
    double wait = 0;
    {
        std::lock_guard lock(paceLock());
        // A start reserved on another time source (a test's virtual clock) says nothing about
        // this one.
        const std::shared_ptr<TimeSource> source = TimeSource::currentShared();
        // An expired source locks to null and so counts as a different one.
        if (pacedOn.lock() != source) {
            pacedOn = source;
            lastPacedCall.reset();
        }
        const double now = source->monotonic();
        // With an interval of 3 and the last start at 10, a caller at 11 waits 2 and reserves 13.
        // Another at 11.5 then gets 3 - (11.5 - 13) = 4.5 and reserves 16.
        if (lastPacedCall) wait = std::max(0.0, minInterval - (now - *lastPacedCall));
        lastPacedCall = now + wait;
    }
    // The lock is already released, so other callers can reserve their turns during the sleep.
    if (wait > 0) Clock::sleep(wait);
    return fetchData(url, timeout);
}

// Searches one storefront by artist and title together and leaves the choice among at most ten
// results to scoreResults.
std::optional<AlbumMeta> searchAlbum(const QString& artist, const QString& album,
                                     const QString& country, double timeout,
                                     const QString& preferredYear, const QString& albumAlt,
                                     bool paced) {
    const Result<QUrl> url = ServiceAddress::endpoint(serviceBase(), QStringLiteral("/search"),
                                                      {{"term", artist + u' ' + album},
                                                       {"media", "music"},
                                                       {"entity", "album"},
                                                       {"limit", "10"},
                                                       {"country", country}});
    const auto body = fetch(url, timeout, paced, 3.0);
    if (!body) return std::nullopt;
    const auto results = resultsOf(*body);
    if (!results || results->isEmpty()) return std::nullopt;
    return scoreResults(*results, artist, album, albumAlt, preferredYear);
}

// Searches by title alone, so no artist takes part in the scoring and the year has to settle
// doubtful matches.
std::optional<AlbumMeta> searchAlbumTitleOnly(const QString& album, const QString& country,
                                              double timeout, const QString& preferredYear) {
    const Result<QUrl> url = ServiceAddress::endpoint(serviceBase(), QStringLiteral("/search"),
                                                      {{"term", album},
                                                       {"attribute", "albumTerm"},
                                                       {"media", "music"},
                                                       {"entity", "album"},
                                                       {"limit", "10"},
                                                       {"country", country}});
    const auto body = fetch(url, timeout, false, 0);
    if (!body) return std::nullopt;
    const auto results = resultsOf(*body);
    if (!results || results->isEmpty()) return std::nullopt;
    auto best = scoreResults(*results, QString(), album, QString(), preferredYear);
    const QString y = sanitizedYear(preferredYear);
    // scoreResults only marks a wrong year down, so a strong title from another year can still
    // win. Here it is refused, but only when both years are known.
    if (best && !y.isEmpty() && !best->year.isEmpty() && best->year != y) return std::nullopt;
    return best;
}

// Ranks candidates by album score first and uses the total only to separate equal album scores; on
// a full tie the earlier result stays. The winner must then pass the thresholds at the end, so a
// list of poor matches yields nothing.
std::optional<AlbumMeta> scoreResults(const QList<QJsonObject>& results, const QString& wantArtist,
                                      const QString& wantAlbum, const QString& wantAlbumAlt,
                                      const QString& preferredYear) {
    if (results.isEmpty()) return std::nullopt;
    const QString a = normalize(wantArtist);
    const QString b = normalize(wantAlbum);
    const QString c = normalize(wantAlbumAlt);
    const QString y = sanitizedYear(preferredYear);
    static const QString penalised[] = {QStringLiteral("翻唱"), QStringLiteral("致敬"),
                                        QStringLiteral("卡拉OK")};

    int bestAlbum = 0, bestTotal = -1, bestArtist = 0;
    std::optional<AlbumMeta> best;
    for (const QJsonObject& result : results) {
        const QString name = text(result, QStringLiteral("artistName"));
        const QString title = text(result, QStringLiteral("collectionName"));
        const QString form = normalize(title);
        const int artistScore = matchScore(normalize(name), a);
        // Either spelling of the title may match, and the better score counts.
        const int albumScore = std::max(matchScore(form, b), matchScore(form, c));
        int total = artistScore + albumScore;
        for (const QString& word : penalised) {
            if (title.contains(word, Qt::CaseSensitive)) {
                total -= 2;
                // The penalty applies once, however many of the words the title contains.
                break;
            }
        }
        // A title that washedAlbumName leaves unchanged gets a point, which favours the plain
        // edition over one with additions.
        if (washedAlbumName(title) == title) total += 1;
        // For a wanted year of 1999, a result from 1999 gains 6, one from 2005 loses 3, and an
        // undated one is left alone.
        if (!y.isEmpty()) {
            const QString year = yearOf(result);
            if (year == y)
                total += 6;
            else if (!year.isEmpty())
                total -= 3;
        }
        // Album score 3 with total 2 (artist 0, penalty -2, plain title +1) replaces album score 2
        // with total 11, so neither year nor artist can outweigh a better title.
        if (albumScore > bestAlbum || (albumScore == bestAlbum && total > bestTotal)) {
            bestAlbum = albumScore;
            bestTotal = total;
            bestArtist = artistScore;
            best = metaOf(result);
        }
    }
    // Even album score 3 can fail here: with artist 0, a wrong year and a plain title the total is
    // 3 - 3 + 1 = 1.
    if (!best || bestTotal < 2) return std::nullopt;
    // Album score 3 is enough without the artist, while 2 needs an artist score of at least 2 to
    // back it up.
    if (bestAlbum == 3 || (bestAlbum == 2 && bestArtist >= 2)) return best;
    return std::nullopt;
}

// Reports RequestFailed only when no body arrived. A reply without usable results leaves the probe
// at its default kind.
ArtistProbe probeArtistCN(const QString& name, double timeout, bool paced) {
    const Result<QUrl> url = ServiceAddress::endpoint(serviceBase(), QStringLiteral("/search"),
                                                      {{"term", name},
                                                       {"media", "music"},
                                                       {"entity", "musicArtist"},
                                                       {"limit", "10"},
                                                       {"country", "CN"}});
    ArtistProbe probe;
    const auto body = fetch(url, timeout, paced, 4.0);
    if (!body) {
        probe.kind = ArtistProbe::Kind::RequestFailed;
        return probe;
    }
    const auto results = resultsOf(*body);
    if (!results || results->isEmpty()) return probe;
    const QString wanted = normalize(name);
    int bestScore = -1;
    std::optional<qint64> artistId, amgArtistId;
    for (const QJsonObject& result : *results) {
        const int score = matchScore(normalize(text(result, QStringLiteral("artistName"))), wanted);
        // Strictly greater, so the earlier of two equal names wins. Both ids are replaced together
        // and thus belong to the same artist.
        if (score > bestScore) {
            bestScore = score;
            artistId = integer(result, QStringLiteral("artistId"));
            amgArtistId = integer(result, QStringLiteral("amgArtistId"));
        }
    }
    // If the best match lacks an artistId the probe gives up; a weaker match that has one is not
    // used instead.
    if (bestScore < 2 || !artistId) return probe;
    probe.kind = ArtistProbe::Kind::Found;
    probe.artistId = *artistId;
    probe.amgArtistId = amgArtistId;
    return probe;
}

// Returns nothing when the request failed, but an empty list when a reply came without albums;
// verifyCN relies on that difference. The amgArtistId is preferred when known, and artistId is
// used otherwise.
std::optional<QList<QJsonObject>> lookupAlbumsCN(qint64 artistId, std::optional<qint64> amgArtistId,
                                                 double timeout, bool paced) {
    const QueryItems items = {
        amgArtistId ? std::pair<QString, QString>("amgArtistId", QString::number(*amgArtistId))
                    : std::pair<QString, QString>("id", QString::number(artistId)),
        {"entity", "album"},
        {"limit", "200"},
        {"country", "CN"},
    };
    const Result<QUrl> url =
        ServiceAddress::endpoint(serviceBase(), QStringLiteral("/lookup"), items);
    const auto body = fetch(url, timeout, paced, 4.0);
    if (!body) return std::nullopt;
    QList<QJsonObject> albums;
    for (const QJsonObject& entry : resultsOf(*body).value_or(QList<QJsonObject>())) {
        // A lookup reply also carries the artist's own record, which must not be scored as an
        // album.
        if (text(entry, QStringLiteral("wrapperType")) == u"collection") albums.append(entry);
    }
    return albums;
}

// Makes up to two requests, each with the full timeout, so a call may take about twice that long,
// plus any pacing.
std::optional<AlbumMeta> cnShelfMeta(const QString& artist, const QString& album,
                                     const QString& albumAlt, const QString& preferredYear,
                                     double timeout, bool paced) {
    const ArtistProbe probe = probeArtistCN(artist, timeout, paced);
    if (probe.kind != ArtistProbe::Kind::Found) return std::nullopt;
    const auto albums = lookupAlbumsCN(probe.artistId, probe.amgArtistId, timeout, paced);
    if (!albums) return std::nullopt;
    return scoreResults(*albums, artist, album, albumAlt, preferredYear);
}

// A failed request and an unknown artist both come back as nothing here; probeArtistCN tells them
// apart.
std::optional<std::pair<qint64, std::optional<qint64>>> searchArtistCN(const QString& name,
                                                                       double timeout, bool paced) {
    const ArtistProbe probe = probeArtistCN(name, timeout, paced);
    if (probe.kind != ArtistProbe::Kind::Found) return std::nullopt;
    return std::make_pair(probe.artistId, probe.amgArtistId);
}

// Tries the artist and then the fallback name, stopping at the first accepted album. A failure
// under one name does not prevent the other from being tried.
VerifyResult verifyCN(const QString& artist, const QString& artistFallback, const QString& album,
                      const QString& albumAlt, const QString& preferredYear, bool paced) {
    QStringList names{artist};
    // An empty or identical fallback is left out, as it would only repeat the same requests.
    if (!artistFallback.isEmpty() && artistFallback != artist) names.append(artistFallback);
    bool failed = false;
    for (const QString& name : names) {
        const ArtistProbe probe = probeArtistCN(name, 4.0, paced);
        if (probe.kind == ArtistProbe::Kind::RequestFailed) {
            failed = true;
            continue;
        }
        if (probe.kind == ArtistProbe::Kind::NotFound) continue;
        const auto albums = lookupAlbumsCN(probe.artistId, probe.amgArtistId, 4.0, paced);
        if (!albums) {
            failed = true;
            continue;
        }
        // Scored against the name being tried, since these albums were listed for that name.
        if (auto meta = scoreResults(*albums, name, album, albumAlt, preferredYear))
            return {VerifyResult::Kind::Found, meta};
    }
    // One failed request is enough to withhold NotFound: if the first name fails and the second
    // has no match, the album may still exist under the first.
    return {failed ? VerifyResult::Kind::RequestFailed : VerifyResult::Kind::NotFound, {}};
}

} // namespace ITunesService
