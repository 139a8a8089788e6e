#pragma once

#include <QString>

// The text matching used wherever names from different sources meet (catalogue replies, player
// reports, the cover indexes). They keep the catalogue client's names, but need none of it.
namespace ITunesService {

// Traditional Chinese characters turned into Simplified ones; the input when that fails.
QString toSimplified(const QString& text);
// The comparison form of a name: simplified, lower-cased, letters, marks and numbers only.
QString normalize(const QString& text);
// 3 when equal, 2 when one contains the other, else 0 (also for an empty side).
int matchScore(const QString& a, const QString& b);
// The title without trailing edition groups such as "(Deluxe Edition)".
QString washedAlbumName(const QString& title);
// A four-character year, or "".
QString sanitizedYear(const QString& text);

} // namespace ITunesService
