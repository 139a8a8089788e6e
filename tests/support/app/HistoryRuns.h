#pragma once

#include "support/TrayDesktop.h"

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

class TempHome;

// The program with a long listening history, from outside: on a real X server with a tray,
// following a stand-in adapter whose player changes tracks every second. The system test holds
// what the program does with the history; the benchmark measures each start against the same
// start with 100 albums, in the same run.
class HistoryRuns {
public:
    static constexpr int titlesPerAlbum = 12;
    static constexpr int changes = 10;

    struct Run {
        QString failure;    // empty unless the run could not be set up or the program misbehaved
        qint64 trayMs = -1; // from the start until the icon is in the tray
        // The longest stall of each window of ten changes (a second one only when the first
        // went over the limit).
        QList<double> stallMs;
        // Lines the stall probe wrote in each window: one a second.
        QList<int> probeLines;
        qint64 rssKB = 0;
        bool quit = false; // ended by SIGTERM with status 0
    };

    explicit HistoryRuns(TempHome& home);
    HistoryRuns(const HistoryRuns&) = delete;
    HistoryRuns& operator=(const HistoryRuns&) = delete;
    ~HistoryRuns();

    // Starts the X server and the tray; empty, or why it could not.
    QString setUp();

    // One start over a history of `albums` albums; with `play`, the player changes tracks every
    // second, ten times, once the tray icon is there, and the program quits afterwards. A window
    // whose longest stall reaches `limitMs` is measured once more: a machine busy with other work
    // stalls the program now and then whatever its history.
    Run start(int albums, bool play, double limitMs = 100);

    static QByteArray history(int albums);
    static QString recordsPath();

private:
    QString stepsPath() const;
    QString probePath() const;
    QString gatePath(int window) const;
    QString donePath(int window) const;
    bool trayIconShown() const;
    double longestGap(qsizetype from) const;
    qsizetype probeLines() const;
    bool window(int n, Run& run);

    TempHome& home_;
    TrayDesktop desktop_;
    QProcess murvale_;
    QProcessEnvironment env_;
};
