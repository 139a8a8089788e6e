#include "recommend/RecordStore.h"

RecordStore& RecordStore::shared() {
    static RecordStore* instance = new RecordStore();
    return *instance;
}

// Nothing is recorded yet.
void RecordStore::recordTrack(const TrackInfo&) {}

void RecordStore::resetSession() {}

void RecordStore::setTotalTracks(const QString&, qint64) {}

std::pair<qint64, qint64> RecordStore::weeklyStats() {
    return {0, 0};
}
