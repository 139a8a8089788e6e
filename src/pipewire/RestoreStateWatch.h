#pragma once

#include <QByteArray>

#include <functional>
#include <memory>

class SerialQueue;
struct pw_loop;
struct spa_source;

// Watches the session manager's "restore-stream" state file (StreamRestoreState::path()) with
// inotify from a PipeWire loop, and reads it on a queue of its own, so that no file is ever read
// with the loop locked. The session manager replaces the file (a new one renamed over it) and
// makes its folder on its first save: the folder is watched, and its parent until it is there.
class RestoreStateWatch {
public:
    // `onText` runs on the watch's queue with the file's text (empty when there is none), the
    // loop unlocked: after start(), and after each change of the file.
    explicit RestoreStateWatch(std::function<void(const QByteArray&)> onText);
    // Runs the reads already queued. Stop first, with the loop locked.
    ~RestoreStateWatch();
    RestoreStateWatch(const RestoreStateWatch&) = delete;
    RestoreStateWatch& operator=(const RestoreStateWatch&) = delete;

    // With the loop locked, or on its thread.
    void start(pw_loop* loop);
    void stop();

    // The file's text, read now on the calling thread.
    static QByteArray read();

private:
    void onEvent();

    std::function<void(const QByteArray&)> onText_;
    std::unique_ptr<SerialQueue> reader_;
    pw_loop* loop_ = nullptr;
    spa_source* source_ = nullptr;
    int notify_ = -1;
    int folderWatch_ = -1;
    int parentWatch_ = -1;
};
