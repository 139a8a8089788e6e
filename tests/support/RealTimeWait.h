#pragma once

#include <QElapsedTimer>
#include <QThread>

#include <functional>

// For tests of other processes (our program, PipeWire, a browser), which run in real time:
// polls `condition` until it holds or `limitMs` have passed.
inline bool waitForRealTime(const std::function<bool()>& condition, int limitMs = 20000) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > limitMs) return false;
        QThread::msleep(20);
    }
    return true;
}
