#pragma once

#include "base/Result.h"

#include <QByteArray>
#include <QString>

#include <functional>

// Replacing a file's content in one step, so that a reader, or the next start after a crash,
// finds the old content or the new, never a mix.
namespace AtomicFile {

inline constexpr const char* errorDomain = "AtomicFile";

// Writes into a temporary file beside `path` (".<name>.XXXXXX.tmp"), syncs it to the disk, then
// renames it over `path`. A link at `path` is written through; an existing file keeps its
// permissions, a new one is readable by all. `afterChunk`, when given, runs after each 64 KiB that
// reached the temporary file.
Result<void> write(const QString& path, const QByteArray& bytes,
                   const std::function<void(qint64 written)>& afterChunk = {});

// Whether a folder entry is a temporary file of a write to the file named `fileName`.
bool isTemporaryOf(const QString& entryName, const QString& fileName);

// Removes the temporary files that writes to `path` left behind when their writer died. A write
// still running, in this process or another, keeps its file. Returns how many were removed.
int sweepTemporaries(const QString& path);

} // namespace AtomicFile
