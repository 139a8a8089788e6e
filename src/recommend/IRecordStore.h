#pragma once

#include "base/Callback.h"
#include "core/TrackInfo.h"

#include <QString>

#include <utility>

// What the application delegate needs of the listening history.
class IRecordStore {
public:
    virtual ~IRecordStore() = default;

    // Main thread; returns at once, the file is written on the store's own queue. The caller
    // passes the report with its artist replaced by the resolved one.
    virtual void recordTrack(const TrackInfo& track) = 0;
    // The next recorded report counts as a new play, even on the same album.
    virtual void resetSession() = 0;
    virtual void setTotalTracks(const QString& key, qint64 count) = 0;
    // (appreciated, completed) within the last week; (0, 0) until the history is loaded.
    virtual std::pair<qint64, qint64> weeklyStats() = 0;

    // Starts reading the history on the store's queue; reports that come before it is read
    // wait for it. Once is enough; later calls do nothing.
    virtual void loadInBackground() = 0;
    // Main thread, once the history has been read.
    Callback<void()> onLoaded;
};
