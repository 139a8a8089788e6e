#pragma once

#include "base/JsonFile.h"
#include "base/StoreWriter.h"
#include "covers/CoverColor.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

// The palettes computed so far, per album key, in memory and in "palettes-v2.json", which is
// written from a writer queue of its own. Thread-safe.
//
// Protocol: beginCompute gives true to one caller per key; that caller ends it with exactly one
// store or abandonCompute.
class PaletteStore {
public:
    // Reads the palette file of the current data folder. Tests make their own stores, and may
    // pass what runs between taking the map to write and handing it to the writer (to force
    // interleavings).
    explicit PaletteStore(std::function<void()> beforeWrite = {});
    PaletteStore(const PaletteStore&) = delete;
    PaletteStore& operator=(const PaletteStore&) = delete;

    std::optional<RawPalette> palette(const QString& key);
    bool beginCompute(const QString& key);
    void abandonCompute(const QString& key);
    // Caches the palette and hands the whole map to the writer; returns at once.
    void store(const RawPalette& palette, const QString& key);
    // Waits at most `seconds` until the file is on the disk as last stored, trying a failed
    // write once more; whether it got there (at quit, and in tests). Any thread.
    bool flush(double seconds) { return writer_.flush(seconds); }

    static QString filePath();

private:
    JsonFile file_;
    QHash<QString, RawPalette> cache;
    QSet<QString> inFlight;
    std::mutex lock;
    // Serialises the handing over, so an older map never lands after a newer one.
    std::mutex writeLock;
    const std::function<void()> beforeWrite;
    StoreWriter writer_;
};
