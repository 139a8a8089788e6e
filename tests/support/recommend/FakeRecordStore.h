/*
 * Keeps the tracks handed to it and logs the commands in call order, while weeklyStats() returns a
 * pair the test sets. Loading finishes nothing by itself: a test calls onLoaded when it wants
 * that.
 */
#pragma once

#include "recommend/IRecordStore.h"
#include "support/CallLog.h"

#include <QList>

class FakeRecordStore final : public IRecordStore {
public:
    explicit FakeRecordStore(CallLog& log) : log_(log) {
        log.observe(onLoaded, QStringLiteral("RecordStore.onLoaded"));
    }
    void recordTrack(const TrackInfo& track) override {
        /* Both places are filled in one pass, so an artist containing "%2" stays intact. */
        log_.record(
            QStringLiteral("RecordStore.recordTrack(%1|%2)").arg(track.artist, track.album));
        recorded.append(track);
    }
    void resetSession() override { log_.record(QStringLiteral("RecordStore.resetSession")); }
    void setTotalTracks(const QString& key, qint64 count) override {
        log_.record(QStringLiteral("RecordStore.setTotalTracks(%1|%2)").arg(key).arg(count));
    }
    std::pair<qint64, qint64> weeklyStats() override { return stats; }
    void loadInBackground() override {
        log_.record(QStringLiteral("RecordStore.loadInBackground"));
    }

    QList<TrackInfo> recorded;
    std::pair<qint64, qint64> stats{0, 0};

private:
    CallLog& log_;
};
