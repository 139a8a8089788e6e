#pragma once

#include <QByteArray>
#include <QString>

class TempHome;

// The busy program's runs, each a whole start of the real program in `home` that ends with
// SIGTERM. A run says what the program did (the system tests hold that) and how quickly and in
// how much memory (the benchmarks hold that, against a quiet run of the same kind). `failure` is
// empty unless the run itself could not be set up or the program stopped doing its job.
namespace BusyRuns {

// How long a run waits for what a hang would outlast: the program's end after SIGTERM, a start.
constexpr int hangLimitMs = 30000;

struct Flood {
    QString failure;
    qint64 peakMB = 0;  // resident, sampled every 250 ms
    qint64 quitMs = -1; // after SIGTERM; -1 when it did not end within the hang limit
    int exitCode = -1;
};
// An adapter that writes a new track report on every line, as fast as the pipe takes them, for
// `seconds`; with `flood` false it writes one report and stays quiet (the reference).
Flood flood(TempHome& home, bool flood, int seconds = 8);

struct Players {
    QString failure;
    int asked = 0;
    int answered = 0;     // requests whose reply was a JSON object
    qint64 slowestMs = 0; // of every request
    qint64 quitMs = -1;
    int exitCode = -1;
};
// `players` media players on a private bus changing tracks as fast as they can (none: the
// reference) while the settings page is asked for its state and update row for `seconds`.
Players players(TempHome& home, int players, int seconds = 6);

struct SettingsStart {
    QString failure;
    qint64 answeredAtMs = -1;  // since the start, first answer of the page
    qint64 setAsideBytes = -1; // size of the settings file's ".bad" copy; -1 when none
    qint64 storeBytes = -1;    // the settings file the program left
    qint64 quitMs = -1;
};
// A start over a valid settings file of `bytes` bytes (one huge key no version ever wrote); 0 for
// an ordinary settings file (the reference).
SettingsStart settingsStart(TempHome& home, qint64 bytes);

} // namespace BusyRuns
