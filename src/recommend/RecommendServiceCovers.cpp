#include "recommend/RecommendService.h"

#include "base/JsonFields.h"
#include "core/AlbumKey.h"
#include "core/ITunesText.h"
#include "core/Log.h"
#include "core/ServiceAddress.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

QString albumLine(const QString& artist, const QString& album) {
    return artist + QStringLiteral("《") + album + QStringLiteral("》");
}

} // namespace

// One warm-up: the covers still to fetch, in order, and how many arrived. Recommend queue only
// after it started.
struct RecommendService::WarmUp {
    QList<LibraryEntry> missing;
    qsizetype total = 0;
    qsizetype done = 0;
};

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
    if (item.coverKey.isEmpty() || coverHealAttempted.contains(item.coverKey)) return;
    if (deps.covers().coverExists(item.coverKey)) return;
    coverHealAttempted.insert(item.coverKey);
    onQueue([item, completion = std::move(completion)](RecommendService& self) {
        const auto source = self.fetchCoverForItem(item, completion);
        const QString line = albumLine(item.artist, item.album);
        if (!source) {
            Log::info(QStringLiteral("封面回补未成：") + line);
        } else if (*source == storeSource) {
            Log::info(QStringLiteral("封面回补：") + line);
        } else {
            Log::info(QStringLiteral("封面回补（备选源 ") + *source + QStringLiteral("）：") +
                      line);
        }
    });
}

void RecommendService::warmUpMissingCovers() {
    deps.covers().reconcileCoverPools();
    onMain([](RecommendService& self) { self.warmUpOnMain(); });
}

void RecommendService::warmUpOnMain() {
    if (coverWarming) return;
    const auto [missing, head] = readLibrary([](const LibraryState& lib) {
        return std::make_pair(lib.entries, lib.queue.isEmpty() ? QString() : lib.queue.first());
    });
    auto warmUp = std::make_shared<WarmUp>();
    CoverService& covers = deps.covers();
    for (const LibraryEntry& e : missing) {
        if (e.status != LibraryEntry::active || e.coverKey.isEmpty() ||
            covers.coverExists(e.coverKey))
            continue;
        // The album on display comes first.
        if (!head.isEmpty() && e.key == head)
            warmUp->missing.prepend(e);
        else
            warmUp->missing.append(e);
    }
    if (warmUp->missing.isEmpty()) return;
    for (const LibraryEntry& e : warmUp->missing)
        coverHealAttempted.insert(e.coverKey);
    coverWarming = true;
    warmUp->total = warmUp->missing.size();
    Log::info(QStringLiteral("封面预热：") + QString::number(warmUp->total) +
              QStringLiteral(" 张缺封面，后台逐张取"));
    warmUpStep(warmUp);
}

void RecommendService::warmUpStep(const std::shared_ptr<WarmUp>& warmUp) {
    if (warmUp->missing.isEmpty()) {
        coverWarming = false;
        Log::info(QStringLiteral("封面预热完成：补齐 ") + QString::number(warmUp->done) + u'/' +
                  QString::number(warmUp->total) + QStringLiteral(" 张"));
        return;
    }
    const LibraryEntry entry = warmUp->missing.takeFirst();
    onQueue([warmUp, entry](RecommendService& self) {
        if (self.fetchCoverForItem(entry.recItem(), {})) {
            ++warmUp->done;
            const bool shown = self.readLibrary([&](const LibraryState& lib) {
                return !lib.queue.isEmpty() && lib.queue.first() == entry.key;
            });
            if (shown) self.notify();
        }
        self.warmUpStep(warmUp);
    });
}

std::optional<QString> RecommendService::fetchCoverForItem(const RecItem& item,
                                                           std::function<void()> completion) {
    const QString searchArtist = item.artistSearch.isEmpty() ? item.artist : item.artistSearch;
    std::optional<StoreMatch> hit = storeLookup(searchArtist, item.album, item.albumAlt, item.year);
    if (!hit && !item.artistSearch.isEmpty() && item.artistSearch != item.artist)
        hit = storeLookup(item.artist, item.album, item.albumAlt, item.year);

    if (hit) {
        const QUrl url(*hit->meta.artwork600, QUrl::StrictMode);
        if (url.isValid() && !url.isRelative()) {
            const auto bytes = deps.catalogue.fetchData(url, 4.0);
            if (bytes && decodesAsImage(*bytes)) {
                AlbumMeta meta = hit->meta;
                if (hit->viaShelf) {
                    meta.artist = item.artist;
                    meta.album = item.album;
                }
                deps.covers().storeCoverData(*bytes, item.coverKey, meta, std::move(completion));
                return storeSource;
            }
        }
    }

    std::optional<CoverData> cover = fallbackCoverData(searchArtist, item.album);
    if (!cover && searchArtist != item.artist) cover = fallbackCoverData(item.artist, item.album);
    if (!cover) return std::nullopt;
    AlbumMeta meta;
    meta.artist = item.artist;
    meta.album = item.album;
    meta.year = item.year;
    deps.covers().storeCoverData(cover->data, item.coverKey, meta, std::move(completion));
    return cover->source;
}

std::optional<RecommendService::CoverData>
RecommendService::fallbackCoverData(const QString& artist, const QString& album) {
    if (const auto bytes = deps.catalogue.coverArtArchiveData(artist, album);
        bytes && decodesAsImage(*bytes))
        return CoverData{*bytes, coverArtArchiveSource};
    if (const auto bytes = deezerCoverData(artist, album); bytes && decodesAsImage(*bytes))
        return CoverData{*bytes, deezerSource};
    return std::nullopt;
}

std::optional<QByteArray> RecommendService::deezerCoverData(const QString& artist,
                                                            const QString& album) {
    const Result<QUrl> url =
        ServiceAddress::endpoint(deezerBase(), QStringLiteral("/search/album"),
                                 {{QStringLiteral("q"), artist + u' ' + album},
                                  {QStringLiteral("limit"), QStringLiteral("3")}});
    if (!url) return std::nullopt;
    const auto body = deps.catalogue.fetchDataPaced(url.value(), 4.0, 3.0);
    if (!body) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*body);
    if (!document.isObject()) return std::nullopt;
    const QJsonValue data = document.object().value(QStringLiteral("data"));
    if (!data.isArray()) return std::nullopt;
    const QJsonArray results = data.toArray();
    for (const QJsonValue& result : results) {
        if (!result.isObject()) return std::nullopt;
    }

    const QString queryArtist = ITunesService::normalize(artist);
    const QString queryAlbum = ITunesService::normalize(ITunesService::washedAlbumName(album));
    for (const QJsonValue& value : results) {
        const QJsonObject result = value.toObject();
        const QJsonValue artistValue = result.value(QStringLiteral("artist"));
        const QString name = artistValue.isObject()
                                 ? JsonFields::text(artistValue.toObject(), QStringLiteral("name"))
                                 : QString();
        const QString title = JsonFields::text(result, QStringLiteral("title"));
        if (ITunesService::matchScore(ITunesService::normalize(name), queryArtist) < 2 ||
            ITunesService::matchScore(ITunesService::normalize(title), queryAlbum) < 2)
            continue;
        const auto cover = JsonFields::optionalText(result.value(QStringLiteral("cover_xl")));
        if (!cover) continue;
        const QUrl coverUrl(*cover, QUrl::StrictMode);
        if (!coverUrl.isValid() || coverUrl.isRelative()) continue;
        if (const auto bytes = deps.catalogue.fetchData(coverUrl, 4.0)) return bytes;
    }
    return std::nullopt;
}
