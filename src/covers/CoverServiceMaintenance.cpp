// Maintenance of the cover folders: the move from the old single-folder layout, the renaming to
// split-hash file names, and keeping each cover in the folder its pool membership asks for.

#include "covers/CoverService.h"

#include "core/AppPaths.h"
#include "core/Log.h"
#include "covers/CoverFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString logName(CoverService::CoverPool pool) {
    return pool == CoverService::CoverPool::pool ? QStringLiteral("pool")
                                                 : QStringLiteral("played");
}

CoverService::CoverPool other(CoverService::CoverPool pool) {
    return pool == CoverService::CoverPool::pool ? CoverService::CoverPool::played
                                                 : CoverService::CoverPool::pool;
}

// Clears the way, then moves; nothing on success, else the error's description.
std::optional<QString> replaceMove(const QString& from, const QString& to) {
    if (CoverFiles::exists(to)) CoverFiles::remove(to);
    return CoverFiles::move(from, to);
}

} // namespace

// Moves the files first, then saves the new indexes, and only then gives up the old one. A run cut
// short before that last step finds the old index again and can repeat the work.
void CoverService::migrateLegacyCoversIfNeeded() {
    const QString coversDir = AppPaths::coversDir();
    const JsonFile legacyIndex = indexFile(coversDir);

    Index legacy;
    bool legacyUnreadable = false;
    if (const auto object = legacyIndex.read()) {
        if (auto decoded = decodeIndex(object.value())) {
            legacy = *decoded;
        } else {
            legacyUnreadable = true;
        }
    } else {
        // Only content that is not an object sets the flag; other read errors leave it false.
        legacyUnreadable = object.error().code == JsonFile::NotAnObject;
    }
    QStringList looseJpgs;
    for (const QString& name : QDir(coversDir).entryList(
             QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort)) {
        // The suffix is compared in lower case, so a name ending in .JPG is picked up as well.
        if (QFileInfo(name).suffix().toLower() == QStringLiteral("jpg")) looseJpgs.append(name);
    }
    // The usual exit once the migration is done. A loose cover whose move failed is still here on
    // the next run and is tried again.
    if (legacy.isEmpty() && looseJpgs.isEmpty()) return;

    const QSet<QString> poolKeys = activePoolCoverKeys();
    QSet<QString> handled;
    int poolCount = 0;
    int playedCount = 0;
    for (auto it = legacy.cbegin(); it != legacy.cend(); ++it) {
        const Entry& entry = it.value();
        // Noted before the move is attempted, so that the loop over loose files does not send a
        // cover whose move failed to the played folder.
        handled.insert(entry.file);
        const CoverPool target = poolKeys.contains(it.key()) ? CoverPool::pool : CoverPool::played;
        const QString source = coversDir + u'/' + entry.file;
        const QString destination = folderPath(target) + u'/' + entry.file;
        if (CoverFiles::exists(source)) {
            if (auto error = replaceMove(source, destination)) {
                Log::info(QStringLiteral("封面分池迁移搬家失败：") + entry.file + u' ' + *error);
            }
        }
        // The destination decides, not the move: a file brought over by an earlier, interrupted
        // run keeps its entry, while an entry with no file there is dropped.
        if (!CoverFiles::exists(destination)) continue;
        putEntry(entry, it.key(), target);
        ++(target == CoverPool::pool ? poolCount : playedCount);
    }
    for (const QString& name : looseJpgs) {
        // What remains has no index entry, hence no key to test for pool membership. It goes to
        // the played folder without gaining an entry.
        if (handled.contains(name)) continue;
        if (auto error =
                replaceMove(coversDir + u'/' + name, folderPath(CoverPool::played) + u'/' + name)) {
            Log::info(QStringLiteral("封面分池迁移搬家失败：") + name + u' ' + *error);
        }
    }
    saveIndex(CoverPool::pool);
    saveIndex(CoverPool::played);
    // An index that could not be read is kept aside rather than destroyed.
    if (legacyUnreadable) {
        legacyIndex.setAside();
    } else {
        QFile::remove(legacyIndex.path());
    }
    Log::info(QStringLiteral("封面分池迁移完成：推荐池 ") + QString::number(poolCount) +
              QStringLiteral(" 张、播放 ") + QString::number(playedCount) + QStringLiteral(" 张"));
}

// Brings each entry's file name in line with the one coverFileName derives from its key. Entries
// that already match are skipped, so repeated runs change nothing more.
void CoverService::renameCoverFilesToSplitHashIfNeeded() {
    for (CoverPool pool : {CoverPool::pool, CoverPool::played}) {
        // A copy is walked because putEntry changes the index inside the loop.
        const Index copy = indexCopy(pool);
        const QString folder = folderPath(pool);
        int count = 0;
        for (auto it = copy.cbegin(); it != copy.cend(); ++it) {
            const QString name = coverFileName(it.key());
            if (name == it->file) continue;
            const QString source = folder + u'/' + it->file;
            const QString target = folder + u'/' + name;
            if (CoverFiles::exists(source)) {
                if (auto error = replaceMove(source, target)) {
                    Log::info(QStringLiteral("封面改名迁移失败：") + it->file + u' ' + *error);
                    // The entry keeps its old file name, so the next run tries again.
                    continue;
                }
            } else if (!CoverFiles::exists(target)) {
                // Neither name exists, so the entry stays as it is. If only the new name exists,
                // the file was already renamed and the entry just has to follow.
                continue;
            }
            putEntry(Entry{it->meta, name}, it.key(), pool);
            ++count;
        }
        if (count > 0) {
            saveIndex(pool);
            Log::info(QStringLiteral("封面改名迁移：") + logName(pool) +
                      QStringLiteral(" 池改名 ") + QString::number(count) + QStringLiteral(" 个"));
        }
    }
}

// Moves covers between the two folders until each lies where membership puts it, and moves the
// index entry along with the file. An entry changes pool only when its file is found in the
// destination.
void CoverService::reconcileCoverPoolsInternal() {
    const QSet<QString> active = activePoolCoverKeys();
    auto belongsInPool = [&](const QString& key) {
        return active.contains(key) || dailyPoolKeys.contains(key);
    };
    int moved = 0;
    bool changed = false;
    for (CoverPool pool : {CoverPool::pool, CoverPool::played}) {
        // Copied anew for each pool, so the second pass also sees entries the first one moved into
        // played; they belong there by the same test and stay.
        const Index copy = indexCopy(pool);
        const CoverPool destination = other(pool);
        for (auto it = copy.cbegin(); it != copy.cend(); ++it) {
            const bool inPool = belongsInPool(it.key());
            // An entry stays when its folder and its membership agree: in pool and wanted there,
            // or in played and not wanted in pool.
            if ((pool == CoverPool::pool) == inPool) continue;
            const QString source = folderPath(pool) + u'/' + it->file;
            const QString target = folderPath(destination) + u'/' + it->file;
            bool targetExists = CoverFiles::exists(target);
            const bool sourceExists = CoverFiles::exists(source);
            bool moveEntry = false;
            if (sourceExists) {
                if (auto error = replaceMove(source, target)) {
                    Log::info(QStringLiteral("封面归属对账搬家失败：") + it->file + u' ' + *error);
                    // replaceMove may have removed the old target before the move failed, so the
                    // earlier answer no longer counts.
                    targetExists = CoverFiles::exists(target);
                } else {
                    moveEntry = true;
                }
            }
            // The file is already in the destination, so only the index has to catch up.
            if (!moveEntry && targetExists) moveEntry = true;
            if (moveEntry) {
                // Taken out of one index before it enters the other, so that the key is not listed
                // in both.
                removeEntry(it.key(), pool);
                putEntry(it.value(), it.key(), destination);
                ++moved;
                changed = true;
            } else if (!CoverFiles::exists(source)) {
                // The file is in neither folder, so the entry points at nothing. If the source is
                // still there after a failed move, the entry stays for the next run.
                removeEntry(it.key(), pool);
                Log::info(QStringLiteral("封面归属对账：文件已不在，摘除条目 ") + it->file);
                changed = true;
            }
        }
    }
    if (changed) {
        // A move changes both indexes, so both are written.
        saveIndex(CoverPool::pool);
        saveIndex(CoverPool::played);
        if (moved > 0)
            Log::info(QStringLiteral("封面归属对账：搬家 ") + QString::number(moved) +
                      QStringLiteral(" 张"));
    }
}

void CoverService::reconcileCoverPools() {
    onQueue([](CoverService& self) { self.reconcileCoverPoolsInternal(); });
}
