#pragma once

#include "support/TempHome.h"
#include "support/VirtualClock.h"

#include <QByteArray>
#include <QString>

#include <functional>

// A store whose file cannot be written: a folder stands at the file's name (the tests run as
// root, whom permissions would not stop), until the test takes it away.
struct BlockedStore {
    // The name the store's lines give, as in "<store>写入失败：".
    QString store;
    QString path;
    // Changes the store so that it writes; called for rounds 1 and 2.
    std::function<void(int round)> change;
    // Whether the bytes on the disk hold every change made so far.
    std::function<bool(const QByteArray& onDisk)> holdsAll;
};

// Blocks the store, changes it twice while blocked and lets the retries run on the clock, then
// takes the folder away: the failure is told once, nothing reaches the disk meanwhile, and every
// change is on the disk after the next retry, which is told once too.
void expectKeptRetriedAndToldOnce(const BlockedStore& store, VirtualClock& clock,
                                  const TempHome& home);
