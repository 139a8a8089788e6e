#include "covers/PaletteStore.h"

#include "core/AppPaths.h"
#include "core/Text.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

PaletteStore& PaletteStore::shared() {
    static auto* instance = new PaletteStore();
    return *instance;
}

QString PaletteStore::filePath() { return AppPaths::supportDir() + QStringLiteral("/palettes-v2.json"); }

PaletteStore::PaletteStore() : path_(filePath()) {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    file.close();
    QHash<QString, RawPalette> loaded;
    bool ok = doc.isObject();
    if (ok) {
        const QJsonObject root = doc.object();
        for (auto it = root.begin(); it != root.end() && ok; ++it) {
            auto palette = it.value().isObject() ? RawPalette::fromJson(it.value().toObject())
                                                 : std::nullopt;
            if (palette) {
                loaded.insert(Text::canonicalKey(it.key()), *palette);
            } else {
                ok = false;
            }
        }
    }
    if (ok) {
        cache = std::move(loaded);
        return;
    }
    // Keep what could not be read instead of letting the next store overwrite it.
    const QString bad = path_ + QStringLiteral(".bad");
    QFile::remove(bad);
    QFile::rename(path_, bad);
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
        inFlight.remove(key);
    }
    // The snapshot is taken inside the write lock, so each write carries a map at least as new
    // as the one before it.
    std::lock_guard writing(writeLock);
    QHash<QString, RawPalette> snapshot;
    {
        std::lock_guard guard(lock);
        snapshot = cache;
    }
    QJsonObject root;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) root.insert(it.key(), it->toJson());
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Compact);
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) return;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return;
    }
    file.commit();
}
