/*
 * Asks the MusicBrainz search service about an album and derives its earliest year, its track
 * count, its release group or its front cover. The query builders make the search text, search
 * sends it and unpacks the reply, and the callers then compare the returned titles with the
 * normalized wanted one before they use an entry. From the fetch functions an empty optional means
 * that the request failed and an empty list that nothing was found; year and trackCount repeat a
 * request only in the first case. No state is kept between calls.
 */
#include "covers/MusicBrainzService.h"

#include "base/Clock.h"
#include "base/JsonFields.h"
#include "core/ServiceAddress.h"
#include "core/TrackInfo.h"
#include "core/UsageLog.h"
#include "covers/ITunesService.h"
#include "net/UrlLoader.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace MusicBrainzService {

namespace {

// Reported to the usage log whatever address the requests go to.
const QString usageHost = QStringLiteral("musicbrainz.org");

using JsonFields::text;

// A backslash first, so that the one put before a quote is not doubled and a trailing backslash
// cannot escape the closing quote.
QString quoted(QString phrase) {
    phrase.replace(u'\\', QStringLiteral("\\\\"));
    phrase.replace(u'"', QStringLiteral("\\\""));
    return u'"' + phrase + u'"';
}

// Decides two things at once for its callers: the query leaves the artist out, and titles must
// then match exactly.
bool isCompilation(const QString& artist) {
    return TrackInfo::isCompilationArtist(artist) ||
           artist == QStringLiteral("群星（多位艺人的合辑）");
}

// wanted must already be normalized and not empty, because every string contains the empty one and
// any title would then match. The loose form accepts containment both ways: "abbey road" matches
// "abbey road remastered" and the reverse. The exact form is for title-only queries, where no
// artist narrows the results and a short title would match unrelated albums.
bool matches(const QString& candidate, const QString& wanted, bool exact) {
    const QString form = ITunesService::normalize(candidate);
    if (form.isEmpty()) return false;
    if (exact) return form == wanted;
    return form == wanted || form.contains(wanted) || wanted.contains(form);
}

std::optional<QList<QJsonObject>> search(const QString& path, const QString& arrayKey,
                                         const QString& query, const QString& limit) {
    // The address is built anew for each request, so a changed base takes effect with the next
    // one.
    const Result<QUrl> url = ServiceAddress::endpoint(
        serviceBase(), path, {{"query", query}, {"fmt", "json"}, {"limit", limit}});
    if (!url) return std::nullopt;
    HttpRequest request;
    request.url = url.value();
    request.timeout = 5.0;
    request.headers = {
        {"User-Agent", "Murvale/1.0 (" + contactAddress().toUtf8() + ")"},
        {"Accept", "application/json"},
    };
    // The wait is a second longer than the request's own timeout, so that normally the request
    // ends by itself before the waiting does.
    const HttpResponse response =
        UrlLoader::shared().fetch(request, 6.0, [](const HttpResponse& r) {
            if (r.transportOk()) UsageLog::shared().net(usageHost, r.body.size(), 0);
        });
    if (!response.transportOk()) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    // A body that is not JSON, or an object without the expected array, such as an error message,
    // counts as a failed request and not as an empty result.
    if (!document.isObject()) return std::nullopt;
    const QJsonValue items = document.object().value(arrayKey);
    if (!items.isArray()) return std::nullopt;
    QList<QJsonObject> out;
    for (const QJsonValue& item : items.toArray()) {
        // Elements that are not objects are dropped, so callers can read fields without checking
        // the type of the entry.
        if (item.isObject()) out.append(item.toObject());
    }
    return out;
}

// Returns the group in the service's own order, so the first match wins. A failed request, an
// album name that normalizes to nothing and a search without a match all give the same empty
// result, and releaseGroupExists answers false for each of them.
std::optional<QJsonObject> firstMatchingGroup(const QString& artist, const QString& album) {
    const bool compilation = isCompilation(artist);
    const auto groups = fetchReleaseGroups(compilation ? releaseGroupTitleQuery(album)
                                                       : releaseGroupQuery(artist, album));
    if (!groups) return std::nullopt;
    const QString wanted = ITunesService::normalize(album);
    if (wanted.isEmpty()) return std::nullopt;
    for (const QJsonObject& group : *groups) {
        if (matches(text(group, QStringLiteral("title")), wanted, compilation)) return group;
    }
    return std::nullopt;
}

bool isImage(const QByteArray& bytes) {
    // The PNG signature alone is eight bytes long, so anything up to that size holds no picture.
    if (bytes.size() <= 8) return false;
    // Only the leading bytes are compared, four for PNG and two for JPEG; the picture is not
    // decoded, and other formats are refused.
    return bytes.startsWith("\x89PNG") || bytes.startsWith("\xFF\xD8");
}

} // namespace

QString serviceBase() {
    return ServiceAddress::resolve("MURVALE_MUSICBRAINZ_BASE", QStringLiteral("musicBrainzBaseURL"),
                                   QStringLiteral("https://musicbrainz.org"));
}

QString coverArtBase() {
    return ServiceAddress::resolve("MURVALE_COVERART_BASE", QStringLiteral("coverArtBaseURL"),
                                   QStringLiteral("https://coverartarchive.org"));
}

QString contactAddress() {
    return ServiceAddress::resolve("MURVALE_MUSICBRAINZ_CONTACT",
                                   QStringLiteral("musicBrainzContact"),
                                   QStringLiteral("https://murvale.app"));
}

QString releaseGroupQuery(const QString& artist, const QString& album) {
    return QStringLiteral("releasegroup:") + quoted(album) + QStringLiteral(" AND artist:") +
           quoted(artist);
}

QString releaseGroupTitleQuery(const QString& album) {
    return QStringLiteral("releasegroup:") + quoted(album);
}

QString releaseQuery(const QString& artist, const QString& album) {
    return QStringLiteral("release:") + quoted(album) + QStringLiteral(" AND artist:") +
           quoted(artist);
}

std::optional<QList<QJsonObject>> fetchReleaseGroups(const QString& query) {
    return search(QStringLiteral("/ws/2/release-group/"), QStringLiteral("release-groups"), query,
                  QStringLiteral("5"));
}

std::optional<QList<QJsonObject>> fetchReleases(const QString& query) {
    return search(QStringLiteral("/ws/2/release/"), QStringLiteral("releases"), query,
                  QStringLiteral("25"));
}

// Takes the smallest year among all loosely matching groups, not that of the first one, so a
// reissue listed first does not hide the original. With "2009-09-09" and "1997" the result is
// "1997".
std::optional<QString> year(const QString& artist, const QString& album) {
    const QString query = releaseGroupQuery(artist, album);
    auto groups = fetchReleaseGroups(query);
    if (!groups) {
        // One more try after a pause, for a failed request only. The caller is blocked for the
        // pause and for both requests.
        Clock::sleep(1.2);
        groups = fetchReleaseGroups(query);
        if (!groups) return std::nullopt;
    }
    const QString wanted = ITunesService::normalize(album);
    if (wanted.isEmpty()) return std::nullopt;
    std::optional<QString> earliest;
    for (const QJsonObject& group : *groups) {
        if (!matches(text(group, QStringLiteral("title")), wanted, false)) continue;
        const QString date = text(group, QStringLiteral("first-release-date"));
        // An absent or empty date is skipped here; it would otherwise compare as smaller than any
        // year and win.
        if (date.size() < 4) continue;
        const QString candidate = date.left(4);
        // Comparing as text gives the order in time because both sides are four characters long.
        if (!earliest || candidate < *earliest) earliest = candidate;
    }
    return earliest;
}

// Filters the releases, narrows them to the preferred year if that leaves any, and takes the most
// frequent track count, with the earliest date deciding a tie. Counts of 12, 12 and 15 give 12; a
// single 12 from 2001 and a single 15 from 1999 give 15.
std::optional<qint64> trackCount(const QString& artist, const QString& album,
                                 const QString& preferredYear) {
    const QString query = releaseQuery(artist, album);
    auto releases = fetchReleases(query);
    if (!releases) {
        Clock::sleep(1.2);
        releases = fetchReleases(query);
        if (!releases) return std::nullopt;
    }
    const QString wanted = ITunesService::normalize(album);
    if (wanted.isEmpty()) return std::nullopt;

    struct Candidate {
        qint64 count;
        QString date;
    };
    QList<Candidate> candidates;
    for (const QJsonObject& release : *releases) {
        if (!matches(text(release, QStringLiteral("title")), wanted, false)) continue;
        const QJsonValue status = release.value(QStringLiteral("status"));
        // A release without a status is kept; only one that states something other than "Official"
        // is dropped.
        if (status.isString() && status.toString() != u"Official") continue;
        const QJsonValue count = release.value(QStringLiteral("track-count"));
        const std::optional<qint64> n = JsonFields::integer(count);
        if (!n || double(*n) != count.toDouble() || *n <= 0) continue;
        candidates.append({*n, text(release, QStringLiteral("date"))});
    }
    if (!preferredYear.isEmpty()) {
        QList<Candidate> ofYear;
        for (const Candidate& c : candidates) {
            // A prefix test, so "1999" accepts both "1999" and "1999-05-03". A release without a
            // date never passes it.
            if (c.date.startsWith(preferredYear)) ofYear.append(c);
        }
        // The year is a preference and not a condition: if no release has it, all candidates stay
        // in.
        if (!ofYear.isEmpty()) candidates = ofYear;
    }
    if (candidates.isEmpty()) return std::nullopt;

    QHash<qint64, int> frequency;
    int highest = 0;
    for (const Candidate& c : candidates)
        highest = std::max(highest, ++frequency[c.count]);
    QList<Candidate> mostFrequent;
    for (const Candidate& c : candidates) {
        if (frequency.value(c.count) == highest) mostFrequent.append(c);
    }
    auto sortKey = [](const Candidate& c) {
        // Undated releases sort behind dated ones, as an empty text would otherwise come first.
        // Equal keys keep the service's order because the sort is stable.
        return c.date.isEmpty() ? QStringLiteral("9999") : c.date;
    };
    std::stable_sort(
        mostFrequent.begin(), mostFrequent.end(),
        [&](const Candidate& l, const Candidate& r) { return sortKey(l) < sortKey(r); });
    // There is a first element: candidates is not empty here, and at least one of its counts
    // reached the highest frequency.
    return mostFrequent.first().count;
}

bool releaseGroupExists(const QString& artist, const QString& album) {
    return firstMatchingGroup(artist, album).has_value();
}

std::optional<QJsonObject> matchedReleaseGroup(const QString& artist, const QString& album) {
    return firstMatchingGroup(artist, album);
}

// Tries the matching groups in turn until one yields a picture, so a group without a cover does
// not end the search. Each attempt can block for up to six seconds, on top of the search itself.
std::optional<QByteArray> coverArtArchiveData(const QString& artist, const QString& album) {
    const bool compilation = isCompilation(artist);
    const auto groups = fetchReleaseGroups(compilation ? releaseGroupTitleQuery(album)
                                                       : releaseGroupQuery(artist, album));
    if (!groups) return std::nullopt;
    // The search uses the album name as given, while the titles found are compared with the washed
    // name.
    const QString wanted = ITunesService::normalize(ITunesService::washedAlbumName(album));
    if (wanted.isEmpty()) return std::nullopt;
    for (const QJsonObject& group : *groups) {
        if (!matches(text(group, QStringLiteral("title")), wanted, compilation)) continue;
        const QJsonValue id = group.value(QStringLiteral("id"));
        if (!id.isString()) continue;
        const Result<QUrl> url = ServiceAddress::endpoint(
            coverArtBase(), QStringLiteral("/release-group/") +
                                QString::fromLatin1(QUrl::toPercentEncoding(id.toString())) +
                                QStringLiteral("/front-500"));
        if (!url) continue;
        const auto bytes = ITunesService::fetchData(url.value(), 5.0);
        // fetchData also returns the body of an error page, so the bytes have to look like a
        // picture before they count as a cover.
        if (bytes && isImage(*bytes)) return bytes;
    }
    return std::nullopt;
}

} // namespace MusicBrainzService
