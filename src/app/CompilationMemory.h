#pragma once

#include "core/TrackInfo.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// The artist an album is filed under when its tracks come without an album artist. Per player
// and album it remembers the leading names that every track so far shared, narrows them as
// tracks arrive, and takes the album for a compilation once a track shares none of them. Kept in
// "compilation-memory.json" in the data folder, so an album keeps its artist across launches.
// Main thread; the file is written from a queue of its own.
class CompilationMemory {
public:
    // A run of one script class in the artist text, with its comparison form and the position
    // just past its last character.
    struct Token {
        QString normal;
        qsizetype end = 0;
    };

    QString resolvedArtist(const TrackInfo& track);
    // Reads the file the first time only; a failed read is not retried.
    void loadCompilationMemoryIfNeeded();
    // Hands the memory as it is now to the writer and returns at once; a failed write is kept
    // and tried again.
    void saveCompilationMemory();
    // At quit (and in tests): waits at most `seconds` until every save so far is on the disk,
    // trying a failed one once more; whether it got there. Any thread.
    static bool flushCompilationMemory(double seconds);

    static QString playerAlbumKey(const TrackInfo& track);
    static QList<Token> tokens(const QString& artist);
    static QString filePath();

    static constexpr int version = 6;
    static inline const QString variousArtists = QStringLiteral("Various Artists");
    // Joins the remembered tokens of a state.
    static constexpr char16_t tokenSeparator = u'\u0001';

    // Player-album key to [tokens joined by tokenSeparator, display artist].
    QHash<QString, QStringList> albumPrefixStates;
    QSet<QString> compilationKeys;
    bool compilationMemoryLoaded = false;

private:
    // The repair of files written before states existed: a duet seen as two artists (A, then
    // A & B) once made an album a compilation.
    void repairSightings(const QJsonObject& sightings);
};
