#pragma once

#include "core/AlbumMeta.h"
#include "core/ITunesText.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

// Outcome of a store verification by artist and album.
struct VerifyResult {
    enum class Kind { Found, NotFound, RequestFailed };
    Kind kind = Kind::NotFound;
    std::optional<AlbumMeta> meta; // set for Found
};

// The iTunes catalogue (Search and Lookup API). Every request blocks its caller: call them on
// background queues. The text matching helpers of the same namespace live in core/ITunesText.h.
namespace ITunesService {

// "https://itunes.apple.com" unless MURVALE_ITUNES_BASE or the "iTunesBaseURL" default says
// otherwise.
QString serviceBase();

// A GET of `url` waited on for at most `timeout` + 1 s. Any reply body counts, error pages
// included; nothing when no reply came in time. Every body, late ones too, is counted in the
// usage log.
std::optional<QByteArray> fetchData(const QUrl& url, double timeout);
// As fetchData, started no earlier than `minInterval` after the start reserved by the previous
// paced request of the process.
std::optional<QByteArray> fetchDataPaced(const QUrl& url, double timeout, double minInterval = 4.0);

std::optional<AlbumMeta> searchAlbum(const QString& artist, const QString& album,
                                     const QString& country, double timeout,
                                     const QString& preferredYear, const QString& albumAlt,
                                     bool paced);
std::optional<AlbumMeta> searchAlbumTitleOnly(const QString& album, const QString& country,
                                              double timeout, const QString& preferredYear);
std::optional<AlbumMeta> scoreResults(const QList<QJsonObject>& results, const QString& wantArtist,
                                      const QString& wantAlbum, const QString& wantAlbumAlt,
                                      const QString& preferredYear);

// The Chinese storefront: find the artist, then list and score the artist's albums.
std::optional<AlbumMeta> cnShelfMeta(const QString& artist, const QString& album,
                                     const QString& albumAlt, const QString& preferredYear,
                                     double timeout = 3.0, bool paced = false);

struct ArtistProbe {
    enum class Kind { Found, NotFound, RequestFailed };
    Kind kind = Kind::NotFound;
    qint64 artistId = 0;
    std::optional<qint64> amgArtistId;
};
ArtistProbe probeArtistCN(const QString& name, double timeout, bool paced);
// The artist's albums (possibly none); nothing when the request failed.
std::optional<QList<QJsonObject>> lookupAlbumsCN(qint64 artistId, std::optional<qint64> amgArtistId,
                                                 double timeout, bool paced);
std::optional<std::pair<qint64, std::optional<qint64>>> searchArtistCN(const QString& name,
                                                                       double timeout, bool paced);
VerifyResult verifyCN(const QString& artist, const QString& artistFallback, const QString& album,
                      const QString& albumAlt, const QString& preferredYear, bool paced);

} // namespace ITunesService
