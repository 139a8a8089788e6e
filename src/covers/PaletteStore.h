#pragma once

#include "base/JsonFile.h"
#include "covers/CoverColor.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

// The palettes computed so far, per album key, in memory and in "palettes-v2.json". Thread-safe.
//
// Protocol: beginCompute gives true to one caller per key; that caller ends it with exactly one
// store or abandonCompute.
class PaletteStore {
public:
    // Reads the palette file of the current data folder. Tests make their own stores, and may
    // pass what runs between taking the map to write and writing it (to force interleavings).
    explicit PaletteStore(std::function<void()> beforeWrite = {});
    PaletteStore(const PaletteStore&) = delete;
    PaletteStore& operator=(const PaletteStore&) = delete;

    std::optional<RawPalette> palette(const QString& key);
    bool beginCompute(const QString& key);
    void abandonCompute(const QString& key);
    // Caches the palette and rewrites the file on the calling thread.
    void store(const RawPalette& palette, const QString& key);

    static QString filePath();

private:
    JsonFile file_;
    QHash<QString, RawPalette> cache;
    QSet<QString> inFlight;
    std::mutex lock;
    // Serialises the file writes, so an older map never lands after a newer one.
    std::mutex writeLock;
    const std::function<void()> beforeWrite;
};
