#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The MusicBrainz search API (year and track count of an album, whether it is known at all) and
// the Cover Art Archive. Every call blocks its caller: call them on background queues.
namespace MusicBrainzService {

// "https://musicbrainz.org" unless MURVALE_MUSICBRAINZ_BASE or the "musicBrainzBaseURL" default
// says otherwise.
QString serviceBase();
// "https://coverartarchive.org" unless MURVALE_COVERART_BASE or "coverArtBaseURL" says otherwise.
QString coverArtBase();
// The contact address sent in the User-Agent, as MusicBrainz asks of every client:
// MURVALE_MUSICBRAINZ_CONTACT, else the "musicBrainzContact" default, else the project's page.
QString contactAddress();

// Query texts of the search syntax, with "\" and "\"" escaped inside the quoted phrases.
QString releaseGroupQuery(const QString& artist, const QString& album);
QString releaseGroupTitleQuery(const QString& album);
QString releaseQuery(const QString& artist, const QString& album);

std::optional<QList<QJsonObject>> fetchReleaseGroups(const QString& query);
std::optional<QList<QJsonObject>> fetchReleases(const QString& query);

std::optional<QString> year(const QString& artist, const QString& album);
std::optional<qint64> trackCount(const QString& artist, const QString& album,
                                 const QString& preferredYear);
bool releaseGroupExists(const QString& artist, const QString& album);
std::optional<QJsonObject> matchedReleaseGroup(const QString& artist, const QString& album);
// The front cover (PNG or JPEG bytes) of the first matching release group that has one.
std::optional<QByteArray> coverArtArchiveData(const QString& artist, const QString& album);

} // namespace MusicBrainzService
