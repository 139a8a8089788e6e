#pragma once

#include <QByteArray>
#include <QString>

// Pictures and years the helper finds on this machine when a player names a local file. The
// readers block on the disk and belong on a worker thread.
namespace LocalArtwork {

// Larger pictures are not worth a line of several megabytes.
constexpr qint64 maxBytes = 8 * 1024 * 1024;

// The file a "file:" address names on this machine (its host empty or "localhost"), or the plain
// absolute path some players send instead. Empty for anything else.
QString localPath(const QString& url);

// The bytes of a regular file of at most maxBytes; empty for anything else (a folder, a FIFO, a
// device, a missing or unreadable file).
QByteArray readPicture(const QString& path);

// The cover of a local audio file: its own attached picture, else a picture beside it named
// cover, folder or front (.jpg, .jpeg or .png, in any case); empty when the file is not a
// regular readable file or nothing fits.
QByteArray forAudioFile(const QString& path);

// The year of an xesam:contentCreated value: an ISO 8601 date or date-time, or a bare year.
// Empty when it names none.
QString yearOf(const QString& contentCreated);

} // namespace LocalArtwork
