#pragma once

#include "core/TrackInfo.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Apple Music asked directly, for when the adapter's word is in doubt. Each question blocks its
// thread for a few seconds at most, so it is never asked on the main thread. Any thread.
class IMusicProbe {
public:
    virtual ~IMusicProbe() = default;

    // Whether Music is among the running applications.
    virtual bool musicRunning() = 0;
    // Whether Music plays; nothing when it does not run or does not answer.
    virtual std::optional<bool> fetchMusicPlayingViaAppleScript() = 0;
    virtual std::optional<TrackInfo> fetchMusicViaAppleScript() = 0;
    // The current track's artwork when the track belongs to `album`.
    virtual std::optional<QByteArray> fetchMusicArtworkData(const QString& album) = 0;
};
