/*
 * Answers which applications are running from one process-wide watcher, which exists between
 * startFollowing() and stopFollowing(), or from a replacement provider once one is set; with
 * neither, the list is empty.
 */
#include "desktop/RunningApps.h"

#include "desktop/RunningAppsWatcher.h"

#include <memory>
#include <mutex>

namespace {
std::mutex providerMutex;
std::function<QList<RunningApplication>()>& provider() {
    static auto* p = new std::function<QList<RunningApplication>()>;
    return *p;
}
std::shared_ptr<RunningAppsWatcher>& watcher() {
    static auto* w = new std::shared_ptr<RunningAppsWatcher>;
    return *w;
}
} // namespace

namespace RunningApps {

QList<RunningApplication> list() {
    std::shared_ptr<RunningAppsWatcher> current;
    {
        std::lock_guard lock(providerMutex);
        // The provider runs with the mutex held, so it must not call back into this namespace.
        if (provider()) return provider()();
        current = watcher();
    }
    return current ? current->list() : QList<RunningApplication>();
}

void startFollowing() {
    std::lock_guard lock(providerMutex);
    if (!watcher()) watcher() = std::make_shared<RunningAppsWatcher>();
}

void stopFollowing() {
    // Declared outside the locked block, so a watcher released here is destroyed after the mutex
    // is free.
    std::shared_ptr<RunningAppsWatcher> ended;
    {
        std::lock_guard lock(providerMutex);
        ended.swap(watcher());
    }
}

void setProviderForTests(std::function<QList<RunningApplication>()> replacement) {
    std::lock_guard lock(providerMutex);
    provider() = std::move(replacement);
}

} // namespace RunningApps
