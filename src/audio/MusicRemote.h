#pragma once

#include <QString>

#include <functional>
#include <optional>

// What rate matching asks of Apple Music: short AppleScripts run through osascript. None of them
// ever launches Music: each first checks that it runs and answers nothing when it does not.
// Everything blocks the calling thread (at most the 1.5 s limit of one run) and keeps no state.
namespace MusicRemote {

// Runs one script and gives its standard output as it came, or nothing (no program, a failed
// start, a status other than 0, the time limit, bytes that are not UTF-8).
using Runner = std::function<std::optional<QString>(const QString& script)>;

// The program's runner: osascript with a 1.5 s limit; a child past it is ended and reaped.
std::optional<QString> run(const QString& script);

struct SampleRate {
    QString title;
    // Always above 0.
    qint64 rate = 0;
    // The track is a file on this machine.
    bool local = false;
};

struct Snapshot {
    QString title;
    double position = 0;
    bool playing = false;
};

// The current track's name, trimmed, never empty.
std::optional<QString> currentTitle(const Runner& runner = run);
std::optional<SampleRate> askSampleRate(const Runner& runner = run);
std::optional<Snapshot> playbackSnapshot(const Runner& runner = run);

// The texts sent.
namespace Scripts {
QString currentTitle();
QString askSampleRate();
QString playbackSnapshot();
QString pause();
// Plays on from where the player stands, unless it is stopped.
QString resume();
// Plays the current track from its start, unless the player is stopped.
QString restart();
} // namespace Scripts

} // namespace MusicRemote
