#pragma once

#include "recommend/IRecordStore.h"

// The listening history.
class RecordStore final : public IRecordStore {
public:
    static RecordStore& shared();

    void recordTrack(const TrackInfo& track) override;
    void resetSession() override;
    void setTotalTracks(const QString& key, qint64 count) override;
    std::pair<qint64, qint64> weeklyStats() override;

private:
    RecordStore() = default;
};
