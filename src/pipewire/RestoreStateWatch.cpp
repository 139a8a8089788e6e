/*
 * Inotify events on the loop only decide whether the state file may have changed; the reading
 * happens elsewhere. start() sets up the watches and queues a first read, onEvent() drains the
 * events and queues one more read when a name matches, and reader_ runs those reads one after
 * another and hands the text to onText_. stop() undoes start() and has to come before destruction,
 * because the loop holds a bare pointer to this object.
 */
#include "pipewire/RestoreStateWatch.h"

#include "base/Dispatch.h"
#include "pipewire/StreamRestoreState.h"

#include <QFile>
#include <QFileInfo>

#include <pipewire/loop.h>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// A file renamed over the old one shows up as IN_MOVED_TO, one written in place as IN_CLOSE_WRITE.
constexpr std::uint32_t folderEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;

QString folder() {
    return QFileInfo(StreamRestoreState::path()).absolutePath();
}

} // namespace

RestoreStateWatch::RestoreStateWatch(std::function<void(const QByteArray&)> onText)
    : onText_(std::move(onText)),
      reader_(std::make_unique<SerialQueue>(QStringLiteral("murvale.pipewire.state"))) {}

RestoreStateWatch::~RestoreStateWatch() {
    reader_.reset();
}

QByteArray RestoreStateWatch::read() {
    QFile file(StreamRestoreState::path());
    if (!file.open(QIODevice::ReadOnly)) return {};
    // At most 1 MiB (1,048,576 bytes) is read; anything longer is cut there.
    return file.read(1 << 20);
}

void RestoreStateWatch::start(pw_loop* loop) {
    if (source_) return;
    notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_ < 0) return;
    // While the folder is missing this gives -1, and the parent's watch reports when it appears.
    folderWatch_ = inotify_add_watch(notify_, QFile::encodeName(folder()).constData(), folderEvents);
    parentWatch_ = inotify_add_watch(
        notify_, QFile::encodeName(QFileInfo(folder()).absolutePath()).constData(),
        IN_CREATE | IN_MOVED_TO);
    loop_ = loop;
    source_ = pw_loop_add_io(
        loop, notify_, SPA_IO_IN, false,
        [](void* data, int, std::uint32_t) { static_cast<RestoreStateWatch*>(data)->onEvent(); },
        this);
    // Queued after the watches are set, so a change made during this first read still brings
    // another one.
    reader_->async([this] { onText_(read()); });
}

void RestoreStateWatch::stop() {
    // The source goes before the descriptor is closed: it was added with close set to false, so
    // closing is left to this method.
    if (source_) pw_loop_destroy_source(loop_, source_);
    source_ = nullptr;
    loop_ = nullptr;
    if (notify_ >= 0) ::close(notify_);
    notify_ = folderWatch_ = parentWatch_ = -1;
}

void RestoreStateWatch::onEvent() {
    const QByteArray fileName = QFile::encodeName(QFileInfo(StreamRestoreState::path()).fileName());
    const QByteArray folderName = QFile::encodeName(QFileInfo(folder()).fileName());
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        // The descriptor does not block, so an emptied queue ends the loop with -1.
        const ssize_t size = ::read(notify_, buffer, sizeof buffer);
        if (size <= 0) break;
        for (ssize_t at = 0; at < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length: a name field of 16 bytes after the 16-byte header moves `at`
            // by 32. The name is padded with NULs, so it is read up to the first one, not by
            // `len`.
            at += ssize_t(sizeof(inotify_event) + event->len);
            const QByteArray name = event->len ? QByteArray(event->name) : QByteArray();
            if (event->wd == folderWatch_ && name == fileName) changed = true;
            if (event->wd == parentWatch_ && name == folderName) {
                // The folder came: watch it, and read what it may already hold.
                folderWatch_ =
                    inotify_add_watch(notify_, QFile::encodeName(folder()).constData(), folderEvents);
                changed = true;
            }
        }
    }
    if (changed) reader_->async([this] { onText_(read()); });
}
