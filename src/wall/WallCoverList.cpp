/*
 * Lists the cover files of the first root that has any, newest first and one per album. load walks
 * the roots in order, listRoot gathers the files of one, and albumIdentity tells which of them
 * share an album. Sorting has to come before the duplicates are dropped, since the first file seen
 * of an album is the one kept.
 */
#include "wall/WallCoverList.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <limits>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace WallCoverList {

namespace {

struct Entry {
    QString path;
    QList<uint> name; // code points, so names order as Unicode does, not as UTF-16 does
    qint64 modified;  // milliseconds; unreadable dates sort as the distant past
};

bool acceptedExtension(const QString& suffix) {
    const QString lower = suffix.toLower();
    return lower == u"jpg" || lower == u"jpeg" || lower == u"png";
}

// Newest first; equal dates by file name.
bool comesBefore(const Entry& a, const Entry& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name < b.name;
}

// Asks the user database, not the HOME variable, so a changed environment does not alter the
// answer. An empty string means no home was found.
QString userHome() {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no figure to suggest, and 16384 bytes are used then.
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || !*found->pw_dir)
        return {};
    // pw_dir points into the local buffer, so it must be turned into a string before returning.
    return QFile::decodeName(found->pw_dir);
}

std::vector<Entry> listRoot(const QString& root) {
    std::vector<Entry> entries;
    // Looks at the root itself and two subfolders, no deeper. A folder that does not exist simply
    // adds nothing.
    for (const QString& sub : {QString(), QStringLiteral("pool"), QStringLiteral("played")}) {
        const QDir dir(sub.isEmpty() ? root : root + u'/' + sub);
        const QFileInfoList infos =
            dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QFileInfo& info : infos) {
            if (!acceptedExtension(info.suffix())) continue;
            const QDateTime modified = info.lastModified();
            entries.push_back({info.absoluteFilePath(), info.fileName().toUcs4(),
                               modified.isValid() ? modified.toMSecsSinceEpoch()
                                                  : std::numeric_limits<qint64>::min()});
        }
    }
    return entries;
}

} // namespace

// The second root follows XDG_DATA_HOME where the first does not. When both name the same folder,
// it is only listed twice if the first pass found nothing.
QStringList candidateRoots() {
    QStringList roots;
    const QString home = userHome();
    if (!home.isEmpty()) roots << home + QStringLiteral("/.local/share/Murvale/covers");
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!data.isEmpty()) roots << data + QStringLiteral("/Murvale/covers");
    return roots;
}

// The album is the second of exactly two parts around a dash: "a-b.jpg" gives "b", while "a.jpg"
// and "a-b-c.jpg" give an empty string, meaning unknown.
QString albumIdentity(const QString& fileName) {
    const QString stem = QFileInfo(fileName).completeBaseName();
    const QStringList pieces = stem.split(u'-', Qt::SkipEmptyParts);
    return pieces.size() == 2 ? pieces.at(1) : QString();
}

QStringList load(const QStringList& roots, const WallLogSink& log) {
    for (const QString& root : roots) {
        std::vector<Entry> sorted = listRoot(root);
        // The stable sort keeps files of equal date and name in listing order: root, then pool,
        // then played.
        std::stable_sort(sorted.begin(), sorted.end(), comesBefore);

        QStringList albums;
        QSet<QString> seen;
        for (const Entry& entry : sorted) {
            const QString identity = albumIdentity(entry.path);
            // Files without a known album are all kept, because nothing shows that they are
            // duplicates.
            if (!identity.isEmpty()) {
                if (seen.contains(identity)) continue;
                seen.insert(identity);
            }
            albums << entry.path;
        }
        if (size_t(albums.size()) < sorted.size())
            log(QStringLiteral("loadCoverList dedup by album: %1 -> %2")
                    .arg(sorted.size())
                    .arg(albums.size()));
        // A root without covers passes the search on to the next; covers of two roots are not
        // mixed.
        if (!albums.isEmpty()) {
            log(QStringLiteral("loadCoverList found %1 in %2").arg(albums.size()).arg(root));
            return albums;
        }
    }
    log(QStringLiteral("loadCoverList found 0 covers in any candidate"));
    return {};
}

} // namespace WallCoverList
