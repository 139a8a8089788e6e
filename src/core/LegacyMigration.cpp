#include "core/LegacyMigration.h"

#include "base/SystemLog.h"
#include "base/UserDefaults.h"
#include "core/AppPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>

namespace {

const QString oldFolderName = QStringLiteral("Corvelander");
const QString oldDomain = QStringLiteral("com.tovik.corvelander");
const QString folderFlag = QStringLiteral("supportDirMigratedV1");
const QString defaultsFlag = QStringLiteral("identifiersMigratedV1");

bool existsAt(const QString& path) {
    // A dangling link still occupies the name.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

// Lists every top-level entry, hidden ones included, in the order the folder gives them; false
// with the system's reason when the folder cannot be read.
bool listEntries(const QString& path, QStringList& names, QString& error) {
    names.clear();
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) {
        error = qt_error_string(errno);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const QString name = QFile::decodeName(entry->d_name);
        if (name != u"." && name != u"..") names.append(name);
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        error = qt_error_string(readError);
        return false;
    }
    return true;
}

enum class Move { Moved, Clash, Failed };

// Moves without ever replacing what is at `to`: something created there meanwhile (by another
// thread ensuring the folders, say) wins, as it would had it been there first.
Move moveItem(const QString& from, const QString& to, QString& error) {
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return Move::Moved;
    if (errno == EEXIST) return Move::Clash;
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the no-replace flag: the check just made is the best there is.
        if (existsAt(to)) return Move::Clash;
        if (std::rename(src.constData(), dst.constData()) == 0) return Move::Moved;
    }
    error = qt_error_string(errno);
    return Move::Failed;
}

} // namespace

LegacyMigration::LegacyMigration(QString dataBase, UserDefaults& defaults)
    : dataBase_(std::move(dataBase)), defaults_(defaults) {}

void LegacyMigration::run() {
    migrateSupportDir();
    migrateDefaults();
}

void LegacyMigration::runIfNeeded() {
    static std::mutex lock;
    // Never destroyed: a thread that logs while the program ends still ensures the folders.
    static auto* done = new QSet<QString>;
    const QString base = AppPaths::applicationSupportDir();
    {
        std::lock_guard guard(lock);
        if (done->contains(base)) return;
        done->insert(base);
    }
    LegacyMigration(base, UserDefaults::standard()).run();
}

void LegacyMigration::migrateSupportDir() {
    auto& defaults = defaults_;
    if (defaults.boolValue(folderFlag)) return;
    const QString& base = dataBase_;
    if (base.isEmpty()) return;
    const QString oldPath = base + u'/' + oldFolderName;
    const QString newPath = base + QStringLiteral("/Murvale");
    if (!existsAt(oldPath)) {
        defaults.setBool(folderFlag, true);
        return;
    }
    QDir().mkpath(newPath);

    bool failed = false;
    QStringList items;
    QString error;
    if (!listEntries(oldPath, items, error)) {
        failed = true;
    } else {
        for (const QString& name : items) {
            const QString target = newPath + u'/' + name;
            if (existsAt(target)) continue; // the current folder wins
            QString reason;
            if (moveItem(oldPath + u'/' + name, target, reason) == Move::Failed) {
                SystemLog::info(QStringLiteral("数据目录迁移：") + name +
                                QStringLiteral(" 搬移失败（") + reason +
                                QStringLiteral("），留待下次启动重试"));
                failed = true;
            }
        }
    }

    QStringList remaining;
    if (!listEntries(oldPath, remaining, error)) {
        SystemLog::info(QStringLiteral("数据目录迁移未完成：旧目录内容读不出来（") + error +
                        QStringLiteral("），已保留待下次启动重试"));
        return;
    }
    if (remaining.isEmpty()) {
        QDir().rmdir(oldPath);
        defaults.setBool(folderFlag, true);
        SystemLog::info(QStringLiteral("数据目录已迁移：Corvelander → Murvale"));
    } else if (failed) {
        SystemLog::info(QStringLiteral("数据目录迁移未完成：旧目录还剩 ") +
                        QString::number(remaining.size()) +
                        QStringLiteral(" 项，已保留待下次启动重试"));
    } else {
        defaults.setBool(folderFlag, true);
        SystemLog::info(QStringLiteral("数据目录迁移完成：旧目录还剩 ") +
                        QString::number(remaining.size()) +
                        QStringLiteral(" 项与新目录同名，已跳过（以新目录为准）"));
    }
}

void LegacyMigration::migrateDefaults() {
    auto& defaults = defaults_;
    if (defaults.boolValue(defaultsFlag)) return;
    if (auto old = UserDefaults::suite(oldDomain)) {
        // Only the keys the old domain itself stored: global and registered values are not its own.
        const QJsonObject pairs = old->persistentDomain();
        for (auto it = pairs.begin(); it != pairs.end(); ++it)
            defaults.set(it.key(), *it);
        if (!pairs.isEmpty()) {
            SystemLog::info(QStringLiteral("旧设置域已迁移：") + QString::number(pairs.size()) +
                            QStringLiteral(" 项"));
        }
        old->removePersistentDomain();
    }
    defaults.setBool(defaultsFlag, true);
}
