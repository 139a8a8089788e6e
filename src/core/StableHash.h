#pragma once

#include <QString>

// A fixed 64-bit FNV-1a hash of the exact UTF-8 bytes, as 16 lower-case hex digits. Its output
// names files on disk, so it must never change.
QString stableHashHex(const QString& text);
QString stableHashHex(const QByteArray& utf8);
