#pragma once

#include "desktop/RunningApps.h"

#include <QList>
#include <QString>

#include <memory>

// The media players on one bus, kept in memory: a queue of its own follows the bus's name-owner
// changes and asks each new player its names once, so that readers never wait on the bus.
class RunningAppsWatcher {
public:
    // An empty address follows the session bus.
    explicit RunningAppsWatcher(const QString& busAddress = {});
    ~RunningAppsWatcher();
    RunningAppsWatcher(const RunningAppsWatcher&) = delete;
    RunningAppsWatcher& operator=(const RunningAppsWatcher&) = delete;

    // Any thread; memory only. Ordered by bus name.
    QList<RunningApplication> list() const;
    // How many times the list has changed; lets a caller wait for the next change.
    quint64 generation() const;
    // Waits until the list has changed past `generation`, or `seconds` have passed.
    bool waitForChange(quint64 generation, double seconds) const;

    struct State;
    struct Follow;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<Follow> follow_;
};
