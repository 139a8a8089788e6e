#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// One report of what the player is playing. "Nothing plays" is an empty optional, never a record
// with empty fields.
struct TrackInfo {
    QString title;
    QString artist;
    QString album;
    QString bundleId;
    bool playing = false;
    std::optional<QByteArray> artworkData;
    QString year;
    QString albumArtist;

    // The artist an album is filed under: the album artist when it has any text.
    QString effectiveArtist() const;
    static bool isCompilationArtist(const QString& name);
};
