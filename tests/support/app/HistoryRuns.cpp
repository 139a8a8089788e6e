/*
 * Times the real program as it starts over a history of a chosen length, then measures its stalls
 * while a scripted player changes tracks. setUp() comes first and must succeed: it brings up the
 * tray and fixes the environment that names the script and the probe's file. start() then writes
 * the history and the script, waits for the tray icon and opens the measuring windows. Script and
 * test keep step through files: the script waits for a gate file that window() creates, and
 * creates a done file that window() waits for.
 */
#include "support/app/HistoryRuns.h"

#include "support/RealTimeWait.h"
#include "support/TempHome.h"
#include "support/app/ProgramUnderTest.h"
#include "support/recommend/HistoryText.h"

#include "base/StallProbe.h"
#include "base/UserDefaults.h"
#include "core/AppPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QRegularExpression>

#include <algorithm>

namespace {

// Artists repeat every 400 albums, so album 407 belongs to "Artist 7".
QString reportLine(int album, int change) {
    const QJsonObject payload{{"title", QStringLiteral("Heard again %1").arg(change)},
                              {"artist", QStringLiteral("Artist %1").arg(album % 400)},
                              {"album", QStringLiteral("Album %1").arg(album)},
                              {"bundleIdentifier", "org.example.player"},
                              {"playing", true}};
    return QStringLiteral("line ") +
           QString::fromUtf8(
               QJsonDocument(QJsonObject{{"type", "data"}, {"diff", false}, {"payload", payload}})
                   .toJson(QJsonDocument::Compact));
}

} // namespace

HistoryRuns::HistoryRuns(TempHome& home) : home_(home) {}

// A run that failed may have left the program running, so it is ended here, before the display it
// draws on goes away.
HistoryRuns::~HistoryRuns() {
    if (murvale_.state() != QProcess::NotRunning) {
        murvale_.kill();
        murvale_.waitForFinished(5000);
    }
    desktop_.stop();
}

QByteArray HistoryRuns::history(int albums) {
    return historyText(albums, titlesPerAlbum);
}

QString HistoryRuns::recordsPath() {
    return AppPaths::supportDir() + QStringLiteral("/records.json");
}

QString HistoryRuns::stepsPath() const {
    return home_.path() + QStringLiteral("/steps.txt");
}
QString HistoryRuns::probePath() const {
    return home_.path() + QStringLiteral("/stall.txt");
}
QString HistoryRuns::gatePath(int window) const {
    return home_.path() + QStringLiteral("/go%1").arg(window);
}
QString HistoryRuns::donePath(int window) const {
    return home_.path() + QStringLiteral("/done%1").arg(window);
}

QString HistoryRuns::setUp() {
    UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);

    const QString adapter = home_.path() + QStringLiteral("/resources");
    QDir().mkpath(adapter + QStringLiteral("/MediaRemoteAdapter.framework"));
    // QFile::copy() does not overwrite, so a second setUp() in the same home fails here.
    if (!QFile::copy(QStringLiteral(MURVALE_TEST_FIXTURES) +
                         QStringLiteral("/tools/fake-adapter.pl"),
                     adapter + QStringLiteral("/mediaremote-adapter.pl")))
        return QStringLiteral("cannot copy the stand-in adapter");

    QProcessEnvironment base = offlineEnvironment();
    base.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.privateRuntimeDir());
    base.insert(QStringLiteral("MURVALE_ADAPTER_DIR"), adapter);
    base.insert(QStringLiteral("FAKE_ADAPTER_STEPS"), stepsPath());
    base.insert(QLatin1String(StallProbe::environmentVariable), probePath());
    const QString failure = desktop_.start(base);
    // Taken after start(), because the display's number is not known before.
    env_ = desktop_.environment();
    return failure;
}

// A small window of the program inside trayer's panel: the icon, embedded.
bool HistoryRuns::trayIconShown() const {
    static const QRegularExpression line(QStringLiteral(
        R"("Murvale": \("Murvale" "Murvale"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))"));
    const QString text = desktop_.tree();
    // Without a panel this is an empty rectangle that contains no point, so the answer is then no.
    const QRect tray = desktop_.panel();
    for (const QString& entry : text.split(u'\n')) {
        const QRegularExpressionMatch m = line.match(entry);
        // The panel is 24 pixels high; a wider window of the same name is not the icon.
        if (!m.hasMatch() || m.captured(1).toInt() > 24) continue;
        // xwininfo prints the position within the parent first and the position on the screen
        // second. The second pair is used, because an icon embedded in the panel may stand at +0+0
        // there and at +1256+0 on the screen.
        const QRect frame(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(),
                          m.captured(2).toInt());
        if (tray.contains(frame.center())) return true;
    }
    return false;
}

// The longest gap of the probe's lines from `from` on, in ms.
double HistoryRuns::longestGap(qsizetype from) const {
    const QList<QByteArray> lines = readFile(probePath()).split('\n');
    double longest = 0;
    // `from` is a count of finished lines and so the index of the next one: after 3 lines the
    // reading begins at the fourth. The empty piece behind the last newline does not have three
    // fields and is passed over.
    for (qsizetype i = from; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        if (fields.size() == 3) longest = std::max(longest, fields[1].toDouble());
    }
    return longest;
}

qsizetype HistoryRuns::probeLines() const {
    return readFile(probePath()).count('\n');
}

// Ten track changes a second apart; the longest stall meanwhile, in ms.
bool HistoryRuns::window(int n, Run& run) {
    // Counted before the gate opens, so that no line written during the changes is missed.
    const qsizetype from = probeLines();
    writeFile(gatePath(n), QByteArray());
    if (!waitForRealTime([&] { return QFile::exists(donePath(n)); }, 120000)) {
        run.failure = QStringLiteral("the player's changes of window %1 never ended").arg(n);
        return false;
    }
    // The probe's line for the last second.
    const qsizetype last = probeLines();
    if (!waitForRealTime([&] { return probeLines() > last; }, 30000)) {
        run.failure = QStringLiteral("the stall probe stopped writing");
        return false;
    }
    run.probeLines.append(int(probeLines() - from));
    run.stallMs.append(longestGap(from));
    return true;
}

HistoryRuns::Run HistoryRuns::start(int albums, bool play, double limitMs) {
    Run run;
    // Records and probe lines of an earlier start would otherwise mix with this one's.
    QFile::remove(recordsPath());
    QFile::remove(probePath());
    QStringList steps;
    for (const int n : {1, 2}) {
        // A gate left over would let the script run before its window is measured, and a done file
        // left over would end the window at once.
        QFile::remove(gatePath(n));
        QFile::remove(donePath(n));
        steps << QStringLiteral("waitfile ") + gatePath(n);
        // Window 1 plays albums 7, 14, 21 and so on, window 2 plays 8, 15, 22, so the second
        // window does not repeat an album of the first.
        for (int i = 1; i <= changes; ++i)
            steps << reportLine(i * 7 + n - 1, i) << QStringLiteral("sleep 1");
        steps << QStringLiteral("touch ") + donePath(n);
    }
    // Written before the program starts, so that it and its adapter find both files whole.
    if (!writeFile(recordsPath(), history(albums)) ||
        !writeFile(stepsPath(), (steps.join(u'\n') + u'\n').toUtf8())) {
        run.failure = QStringLiteral("cannot write the history or the player's steps");
        return run;
    }

    murvale_.setProcessEnvironment(env_);
    murvale_.setProgram(QStringLiteral(MURVALE_PROGRAM));
    murvale_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    murvale_.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    // Started before the process, so trayMs includes launching it.
    clock.start();
    murvale_.start();
    if (!murvale_.waitForStarted(10000)) {
        run.failure = QStringLiteral("the program did not start");
        return run;
    }
    // Polled without a pause: the figure is a fraction of a second.
    while (!trayIconShown()) {
        if (clock.elapsed() > 60000) {
            run.failure = QStringLiteral("no tray icon within a minute (%1 albums)").arg(albums);
            return run;
        }
    }
    run.trayMs = clock.elapsed();
    // Without play only the tray time is wanted. The program is killed and not asked to quit, so
    // `quit` keeps its default.
    if (!play) {
        murvale_.kill();
        murvale_.waitForFinished(5000);
        return run;
    }

    if (!window(1, run)) return run;
    // Read after the first window in each run, so the figure does not depend on whether a second
    // one follows.
    run.rssKB = ProgramUnderTest::residentKB(murvale_.processId());
    // The second window runs only when the first reached the limit: with a limit of 50, a stall of
    // 80 ms is measured again and one of 30 ms is not. Both figures stay in stallMs, so the caller
    // can tell a single slow moment from a stall that comes back.
    if (run.stallMs.first() >= limitMs && !window(2, run)) return run;

    murvale_.terminate();
    // True only for an end within 90 seconds, by the program itself and with code 0. If the time
    // runs out, the destructor ends the program.
    run.quit = murvale_.waitForFinished(90000) && murvale_.exitStatus() == QProcess::NormalExit &&
               murvale_.exitCode() == 0;
    return run;
}
