#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// File operations of the cover folders. Each returns nothing on success, else the error's
// description.
namespace CoverFiles {

// Writes through a hidden temporary file in the same folder and renames it over the target, so
// readers (and the screen saver) see either the old file or the complete new one.
std::optional<QString> writeAtomically(const QString& path, const QByteArray& bytes);
// Removes a file or a link; a missing file is an error.
std::optional<QString> remove(const QString& path);
// Moves a file, replacing nothing: callers remove the target first.
std::optional<QString> move(const QString& from, const QString& to);
// A file (or a link, even a broken one) at the path.
bool exists(const QString& path);
// Whether a name names a file directly inside a folder, not a path leading elsewhere.
bool isBareFileName(const QString& name);

// Called after each chunk written into the temporary file (tests simulate a crash there).
void setWriteHookForTests(std::function<void(qint64 written)> hook);

} // namespace CoverFiles
