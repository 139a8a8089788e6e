/*
 * Adds up the sizes of the regular files in a folder tree, reusing what it stored about a folder
 * when its modification time permits. bytes() opens the root and clears the fresh marks, then
 * measure() walks down one folder per call, passing open descriptors along. Folders it reaches are
 * marked again, and bytes() drops the unmarked ones from folders_, which lasts from one look to
 * the next.
 */
#include "settings/FolderGauge.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>

namespace {

// A folder changed this recently may change again within the same tick of its clock without its
// time moving: its content is read again at the next look.
constexpr qint64 settledNs = 2'000'000'000;

qint64 nanoseconds(const timespec& t) {
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Following "." or ".." would measure the folder itself or its parent without end. A name such as
// "..a" is kept.
bool isDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

} // namespace

FolderGauge::FolderGauge(QString root) : root_(std::move(root)) {}

qint64 FolderGauge::bytes() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const QByteArray root = QFile::encodeName(root_);
    const int fd = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A root that cannot be opened counts as empty, and nothing stored about it is kept.
        folders_.clear();
        return 0;
    }
    for (auto& [path, folder] : folders_)
        folder.fresh = false;
    const qint64 total = measure(fd, QByteArray(), nanoseconds(now));
    // Folders that are gone are forgotten.
    std::erase_if(folders_, [](const auto& entry) { return !entry.second.fresh; });
    return total;
}

// `fd` is closed here; `path` is relative to the root.
qint64 FolderGauge::measure(int fd, const QByteArray& path, qint64 nowNs) {
    struct stat self {};
    // The folder stays unmarked here, so bytes() forgets it afterwards.
    if (::fstat(fd, &self) != 0) {
        ::close(fd);
        return 0;
    }
    const qint64 modified = nanoseconds(self.st_mtim);
    auto found = folders_.find(path);
    const bool known = found != folders_.end() && found->second.modifiedNs == modified &&
                       nowNs - modified > settledNs;
    if (!known) {
        Folder folder;
        folder.modifiedNs = modified;
        // The directory stream takes over the descriptor it is given and closedir() closes it; the
        // duplicate keeps `fd` open for openat() below.
        const int listing = ::dup(fd);
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!dir) {
            if (listing >= 0) ::close(listing);
        } else {
            while (const dirent* entry = ::readdir(dir)) {
                if (isDotEntry(entry->d_name)) continue;
                struct stat info {};
                // A link is reported as a link, so neither branch below counts it. An entry that
                // vanished since it was listed is skipped.
                if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                if (S_ISREG(info.st_mode))
                    folder.fileBytes += info.st_size;
                else if (S_ISDIR(info.st_mode))
                    folder.subfolders.emplace_back(entry->d_name);
            }
            ::closedir(dir);
        }
        found = folders_.insert_or_assign(path, std::move(folder)).first;
    }
    found->second.fresh = true;
    qint64 total = found->second.fileBytes;
    // Copied: the map may grow while the subfolders are measured.
    const std::vector<QByteArray> subfolders = found->second.subfolders;
    for (const QByteArray& name : subfolders) {
        const int child =
            ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The root's key is empty, so its subfolder "a" is stored as "/a" and one inside that as
        // "/a/b".
        if (child >= 0) total += measure(child, path + '/' + name, nowNs);
    }
    ::close(fd);
    return total;
}
