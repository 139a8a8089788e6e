#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// File operations of the cover folders. Each returns nothing on success, else the error's
// description.
namespace CoverFiles {

// Writes through a hidden temporary file in the same folder and renames it over the target, so
// readers (and the screen saver) see either the old file or the complete new one. `afterChunk`
// runs after each 64 KiB that reached the temporary file.
std::optional<QString> writeAtomically(const QString& path, const QByteArray& bytes,
                                       const std::function<void(qint64 written)>& afterChunk = {});
// Removes a file or a link; a missing file is an error.
std::optional<QString> remove(const QString& path);
// Moves a file, replacing nothing: callers remove the target first.
std::optional<QString> move(const QString& from, const QString& to);
// A file (or a link, even a broken one) at the path; a folder does not count.
bool exists(const QString& path);
// Whether a name names a file directly inside a folder, not a path leading elsewhere.
bool isBareFileName(const QString& name);

} // namespace CoverFiles
