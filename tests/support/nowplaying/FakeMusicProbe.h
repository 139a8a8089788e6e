#pragma once

#include "base/Clock.h"
#include "nowplaying/IMusicProbe.h"
#include "support/CallLog.h"

#include <deque>
#include <mutex>

// Apple Music as a test scripts it. Answers come from the queue while it has any, else the
// standing answer; each question takes `delay` seconds of (virtual) time, as a real script run
// does. Any thread.
class FakeMusicProbe final : public IMusicProbe {
public:
    explicit FakeMusicProbe(CallLog& log) : log_(log) {}

    bool musicRunning() override {
        log_.record(QStringLiteral("MusicProbe.musicRunning"));
        std::lock_guard lock(mutex);
        return running;
    }
    std::optional<bool> fetchMusicPlayingViaAppleScript() override {
        log_.record(QStringLiteral("MusicProbe.fetchMusicPlayingViaAppleScript"));
        wait();
        std::lock_guard lock(mutex);
        if (playingAnswers.empty()) return playing;
        const std::optional<bool> answer = playingAnswers.front();
        playingAnswers.pop_front();
        return answer;
    }
    std::optional<TrackInfo> fetchMusicViaAppleScript() override {
        log_.record(QStringLiteral("MusicProbe.fetchMusicViaAppleScript"));
        wait();
        std::lock_guard lock(mutex);
        return track;
    }
    std::optional<QByteArray> fetchMusicArtworkData(const QString& album) override {
        log_.record(QStringLiteral("MusicProbe.fetchMusicArtworkData(%1)").arg(album));
        wait();
        std::lock_guard lock(mutex);
        return artwork;
    }

    // Set these with the mutex held, or while no question runs.
    std::mutex mutex;
    bool running = false;
    std::optional<bool> playing;
    std::deque<std::optional<bool>> playingAnswers;
    std::optional<TrackInfo> track;
    std::optional<QByteArray> artwork;
    double delay = 0;

private:
    void wait() {
        double seconds;
        {
            std::lock_guard lock(mutex);
            seconds = delay;
        }
        Clock::sleep(seconds);
    }

    CallLog& log_;
};
