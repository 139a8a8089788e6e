/*
 * Keeps one shared watcher behind a mutex, so that list() can be called while following starts or
 * stops.
 */
#include "desktop/RunningApps.h"

#include "desktop/RunningAppsWatcher.h"

#include <memory>
#include <mutex>

namespace {
std::mutex watcherMutex;
std::shared_ptr<RunningAppsWatcher>& watcher() {
    // Never freed, so no destructor runs for it at exit.
    static auto* w = new std::shared_ptr<RunningAppsWatcher>;
    return *w;
}
} // namespace

namespace RunningApps {

QList<RunningApplication> list() {
    std::shared_ptr<RunningAppsWatcher> current;
    {
        // The copy keeps the watcher alive after the lock is released.
        std::lock_guard lock(watcherMutex);
        current = watcher();
    }
    return current ? current->list() : QList<RunningApplication>();
}

void startFollowing() {
    std::lock_guard lock(watcherMutex);
    if (!watcher()) watcher() = std::make_shared<RunningAppsWatcher>();
}

void stopFollowing() {
    // Declared outside the locked block, so this reference is dropped after the mutex is free.
    std::shared_ptr<RunningAppsWatcher> ended;
    {
        std::lock_guard lock(watcherMutex);
        ended.swap(watcher());
    }
}

} // namespace RunningApps
