/*
 * Finds covers for library albums and hands them to the cover service. A search goes to the store
 * first, then to the Cover Art Archive, then to Deezer, and bytes count as a cover only if they
 * decode as an image. Healing and warm-up are left to the cover repair, which calls back into the
 * search through the functions that repairLibrary() gives it. The completion travels with a cover
 * being stored; when a search returns nothing, it has not been called here.
 */
#include "recommend/RecommendService.h"

#include "base/JsonFields.h"
#include "core/AlbumKey.h"
#include "core/ITunesText.h"
#include "core/Log.h"
#include "core/ServiceAddress.h"

#include <QJsonArray>
#include <QJsonDocument>

// An active album contributes its cover key, its own key and the key computed from its present
// artist and album, since these may differ. Where they agree the set keeps one. Cold and suspended
// albums contribute nothing.
QSet<QString> RecommendService::activePoolCoverKeys() {
    return readLibrary([](const LibraryState& lib) {
        QSet<QString> keys;
        for (const LibraryEntry& e : lib.entries) {
            if (e.status != LibraryEntry::active) continue;
            if (!e.coverKey.isEmpty()) keys.insert(e.coverKey);
            keys.insert(e.key);
            keys.insert(albumKey(e.artist, e.album));
        }
        return keys;
    });
}

void RecommendService::healCoverIfMissing(const RecItem& item, std::function<void()> completion) {
    coverRepair.heal(item, std::move(completion));
}

void RecommendService::warmUpMissingCovers() {
    // Runs on the calling thread before the warm-up is posted, so the warm-up starts after the
    // pools have been reconciled.
    deps.covers().reconcileCoverPools();
    onMain([](RecommendService& self) { self.coverRepair.warmUp(); });
}

// The repair runs its queued work inside work that holds the service, so these calls never
// outlive it.
CoverRepair::Library RecommendService::repairLibrary() {
    CoverRepair::Library view;
    view.read = [this] { return library(); };
    // Copied from `deps` while the constructor is still initialising members, so `deps` must be
    // declared before the repair.
    view.covers = deps.covers;
    view.fetch = [this](const RecItem& item, std::function<void()> completion) {
        return fetchCoverForItem(item, std::move(completion));
    };
    view.notify = [this] { notify(); };
    view.onQueue = [this](std::function<void()> work) {
        onQueue([work = std::move(work)](RecommendService&) { work(); });
    };
    return view;
}

std::optional<QString> RecommendService::fetchCoverForItem(const RecItem& item,
                                                           std::function<void()> completion) {
    const QString searchArtist = item.artistSearch.isEmpty() ? item.artist : item.artistSearch;
    std::optional<StoreMatch> hit = storeLookup(searchArtist, item.album, item.albumAlt, item.year);
    // A second lookup is made only if the two spellings differ; otherwise it would repeat the
    // request that just failed.
    if (!hit && !item.artistSearch.isEmpty() && item.artistSearch != item.artist)
        hit = storeLookup(item.artist, item.album, item.albumAlt, item.year);

    // A store match is not final: a bad address, a failed download or bytes that are no image all
    // fall through to the other sources.
    if (hit) {
        const QUrl url(*hit->meta.artwork600, QUrl::StrictMode);
        // Strict parsing still accepts a relative address such as "a/b.jpg", which names no host
        // to fetch from, so both tests are needed.
        if (url.isValid() && !url.isRelative()) {
            const auto bytes = deps.catalogue.fetchData(url, 4.0);
            if (bytes && decodesAsImage(*bytes)) {
                AlbumMeta meta = hit->meta;
                // A shelf match is stored under the library's own artist and album; its other
                // details stay as the store gave them.
                if (hit->viaShelf) {
                    meta.artist = item.artist;
                    meta.album = item.album;
                }
                deps.covers().storeCoverData(*bytes, item.coverKey, meta, std::move(completion));
                return storeSource;
            }
        }
    }

    // Both fallback sources are asked under the search spelling before either is asked under the
    // plain one.
    std::optional<CoverData> cover = fallbackCoverData(searchArtist, item.album);
    if (!cover && searchArtist != item.artist) cover = fallbackCoverData(item.artist, item.album);
    if (!cover) return std::nullopt;
    // The fallbacks return only bytes and a source name, so the details come from the item itself.
    AlbumMeta meta;
    meta.artist = item.artist;
    meta.album = item.album;
    meta.year = item.year;
    deps.covers().storeCoverData(cover->data, item.coverKey, meta, std::move(completion));
    return cover->source;
}

// Bytes that do not decode count as a miss, so a broken archive picture still leads on to Deezer.
std::optional<RecommendService::CoverData>
RecommendService::fallbackCoverData(const QString& artist, const QString& album) {
    if (const auto bytes = deps.catalogue.coverArtArchiveData(artist, album);
        bytes && decodesAsImage(*bytes))
        return CoverData{*bytes, coverArtArchiveSource};
    if (const auto bytes = deezerCoverData(artist, album); bytes && decodesAsImage(*bytes))
        return CoverData{*bytes, deezerSource};
    return std::nullopt;
}

// Takes the first result that matches and whose picture downloads. The bytes are returned
// undecoded; fallbackCoverData() checks them.
std::optional<QByteArray> RecommendService::deezerCoverData(const QString& artist,
                                                            const QString& album) {
    const Result<QUrl> url =
        ServiceAddress::endpoint(deezerBase(), QStringLiteral("/search/album"),
                                 {{QStringLiteral("q"), artist + u' ' + album},
                                  {QStringLiteral("limit"), QStringLiteral("3")}});
    if (!url) return std::nullopt;
    // Only the search is paced, with a minimum interval of 3.0; the picture download below is not.
    const auto body = deps.catalogue.fetchDataPaced(url.value(), 4.0, 3.0);
    if (!body) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*body);
    if (!document.isObject()) return std::nullopt;
    const QJsonValue data = document.object().value(QStringLiteral("data"));
    if (!data.isArray()) return std::nullopt;
    const QJsonArray results = data.toArray();
    // Checked in a pass of its own, so one malformed element rejects the reply before any picture
    // is fetched.
    for (const QJsonValue& result : results) {
        if (!result.isObject()) return std::nullopt;
    }

    const QString queryArtist = ITunesService::normalize(artist);
    // The washed name serves only the comparison; the request above was sent with the album as
    // given.
    const QString queryAlbum = ITunesService::normalize(ITunesService::washedAlbumName(album));
    for (const QJsonValue& value : results) {
        const QJsonObject result = value.toObject();
        const QJsonValue artistValue = result.value(QStringLiteral("artist"));
        const QString name = artistValue.isObject()
                                 ? JsonFields::text(artistValue.toObject(), QStringLiteral("name"))
                                 : QString();
        const QString title = JsonFields::text(result, QStringLiteral("title"));
        // Artist and title must each score at least 2, so the right title by another artist is
        // passed over.
        if (ITunesService::matchScore(ITunesService::normalize(name), queryArtist) < 2 ||
            ITunesService::matchScore(ITunesService::normalize(title), queryAlbum) < 2)
            continue;
        const auto cover = JsonFields::optionalText(result.value(QStringLiteral("cover_xl")));
        if (!cover) continue;
        const QUrl coverUrl(*cover, QUrl::StrictMode);
        if (!coverUrl.isValid() || coverUrl.isRelative()) continue;
        // A failed download moves on to the next result instead of ending the search.
        if (const auto bytes = deps.catalogue.fetchData(coverUrl, 4.0)) return bytes;
    }
    return std::nullopt;
}
