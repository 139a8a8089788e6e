/*
 * Keeps computed palettes in a map that is read from the palette file once, at construction, and
 * handed whole to a background writer after each store. A caller claims a key with beginCompute
 * and releases it with store or abandonCompute. The map and the set of claimed keys share one
 * lock, and a second one orders the writes; where both are held, the write lock is taken first.
 */
#include "covers/PaletteStore.h"

#include "core/AppPaths.h"
#include "core/Log.h"
#include "core/Text.h"

#include <QJsonObject>

QString PaletteStore::filePath() {
    return AppPaths::supportDir() + QStringLiteral("/palettes-v2.json");
}

PaletteStore::PaletteStore(std::function<void()> beforeWriteHook)
    : file_(filePath()), beforeWrite(std::move(beforeWriteHook)),
      writer_(
          QStringLiteral("封面配色"), QStringLiteral("murvale.palettes.writer"),
          [](const QString& path, const QByteArray& bytes) {
              // Opens the path through a JsonFile of its own, so the writer does not share file_
              // with the store.
              return JsonFile(path).saveEncoded(bytes);
          },
          &Log::info) {
    const auto root = file_.load();
    if (!root) return;
    // Filled aside and moved into the cache only at the end, so one unreadable entry leaves the
    // cache empty and not half loaded.
    QHash<QString, RawPalette> loaded;
    for (auto it = root.value().begin(); it != root.value().end(); ++it) {
        auto palette =
            it.value().isObject() ? RawPalette::fromJson(it.value().toObject()) : std::nullopt;
        if (!palette) {
            // Kept for the user rather than overwritten by the next store.
            file_.setAside();
            return;
        }
        loaded.insert(Text::canonicalKey(it.key()), *palette);
    }
    cache = std::move(loaded);
}

std::optional<RawPalette> PaletteStore::palette(const QString& key) {
    std::lock_guard guard(lock);
    auto it = cache.constFind(Text::canonicalKey(key));
    if (it == cache.constEnd()) return std::nullopt;
    return *it;
}

bool PaletteStore::beginCompute(const QString& rawKey) {
    const QString key = Text::canonicalKey(rawKey);
    std::lock_guard guard(lock);
    // Test and insertion happen under one lock, so two threads asking for the same key cannot both
    // get true.
    if (cache.contains(key) || inFlight.contains(key)) return false;
    inFlight.insert(key);
    return true;
}

void PaletteStore::abandonCompute(const QString& key) {
    std::lock_guard guard(lock);
    inFlight.remove(Text::canonicalKey(key));
}

void PaletteStore::store(const RawPalette& palette, const QString& rawKey) {
    const QString key = Text::canonicalKey(rawKey);
    {
        std::lock_guard guard(lock);
        cache.insert(key, palette);
        // Done under the same lock as the insertion; between the two, beginCompute could otherwise
        // find the key in neither place and start the work again.
        inFlight.remove(key);
    }
    // The snapshot is taken and handed over inside the write lock, so each one handed over is at
    // least as new as the one before it.
    std::lock_guard writing(writeLock);
    QHash<QString, RawPalette> snapshot;
    {
        std::lock_guard guard(lock);
        snapshot = cache;
    }
    // Runs with the write lock held but not the map's, so the hook may call palette or
    // beginCompute, while a store from the same thread would deadlock.
    if (beforeWrite) beforeWrite();
    QJsonObject root;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it)
        root.insert(it.key(), it->toJson());
    writer_.put(file_.path(), file_.encode(root));
}
