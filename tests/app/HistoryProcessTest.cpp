// The program with a long listening history, from outside: on a real X server with a tray,
// following a stand-in adapter whose player changes tracks every second. The history is read
// and written off the main thread, so a history of 50,000 albums neither delays the tray icon
// nor stalls the main loop, and memory stays near the file's size. Each figure is held against
// the same start with 100 albums, in the same run.
#include "support/RealTimeWait.h"
#include "support/TempHome.h"
#include "support/TrayDesktop.h"
#include "support/recommend/HistoryText.h"

#include "base/StallProbe.h"
#include "base/UserDefaults.h"
#include "core/AppPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace {

constexpr int titlesPerAlbum = 12;
constexpr int changes = 10;

QByteArray history(int albums) {
    return historyText(albums, titlesPerAlbum);
}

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

class HistoryProcess : public TempHomeTest {
protected:
    struct Run {
        qint64 trayMs = 0;
        // The longest stall of each window of ten changes (a second one only when the first
        // went over the limit).
        QList<double> stallMs;
        qint64 rssKB = 0;
    };

    void SetUp() override {
        UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);

        const QString adapter = home.path() + QStringLiteral("/resources");
        QDir().mkpath(adapter + QStringLiteral("/MediaRemoteAdapter.framework"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(MURVALE_TEST_FIXTURES) +
                                    QStringLiteral("/tools/fake-adapter.pl"),
                                adapter + QStringLiteral("/mediaremote-adapter.pl")));

        QProcessEnvironment base = offlineEnvironment();
        base.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.privateRuntimeDir());
        base.insert(QStringLiteral("MURVALE_ADAPTER_DIR"), adapter);
        base.insert(QStringLiteral("FAKE_ADAPTER_STEPS"), stepsPath());
        base.insert(QLatin1String(StallProbe::environmentVariable), probePath());
        ASSERT_EQ(desktop.start(base), QString());
        env = desktop.environment();
    }

    void TearDown() override {
        if (murvale.state() != QProcess::NotRunning) {
            murvale.kill();
            murvale.waitForFinished(5000);
        }
        desktop.stop();
    }

    QString stepsPath() const { return home.path() + QStringLiteral("/steps.txt"); }
    QString probePath() const { return home.path() + QStringLiteral("/stall.txt"); }
    QString gatePath(int window) const { return home.path() + QStringLiteral("/go%1").arg(window); }
    QString donePath(int window) const {
        return home.path() + QStringLiteral("/done%1").arg(window);
    }
    static QString recordsPath() {
        return AppPaths::supportDir() + QStringLiteral("/records.json");
    }

    // A small window of the program inside trayer's panel: the icon, embedded.
    bool trayIconShown() {
        static const QRegularExpression line(QStringLiteral(
            R"("Murvale": \("Murvale" "Murvale"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))"));
        const QString text = desktop.tree();
        const QRect tray = desktop.panel();
        for (const QString& entry : text.split(u'\n')) {
            const QRegularExpressionMatch m = line.match(entry);
            if (!m.hasMatch() || m.captured(1).toInt() > 24) continue;
            const QRect frame(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(),
                              m.captured(2).toInt());
            if (tray.contains(frame.center())) return true;
        }
        return false;
    }
    qint64 residentKB() const {
        const QByteArray status =
            readFile(QStringLiteral("/proc/%1/status").arg(murvale.processId()));
        static const QRegularExpression line(QStringLiteral(R"(VmRSS:\s+(\d+) kB)"));
        return line.match(QString::fromLatin1(status)).captured(1).toLongLong();
    }
    // The longest gap of the probe's lines from `from` on, in ms.
    double longestGap(qsizetype from) const {
        const QList<QByteArray> lines = readFile(probePath()).split('\n');
        double longest = 0;
        for (qsizetype i = from; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].split(' ');
            if (fields.size() == 3) longest = std::max(longest, fields[1].toDouble());
        }
        return longest;
    }
    qsizetype probeLines() const { return readFile(probePath()).count('\n'); }

    // Ten track changes a second apart; the longest stall meanwhile, in ms.
    double window(int n) {
        const qsizetype from = probeLines();
        writeFile(gatePath(n), QByteArray());
        EXPECT_TRUE(waitForRealTime([&] { return QFile::exists(donePath(n)); }, 60000));
        // The probe's line for the last second.
        const qsizetype last = probeLines();
        EXPECT_TRUE(waitForRealTime([&] { return probeLines() > last; }, 5000));
        EXPECT_GT(probeLines() - from, changes - 2) << "the probe reports every second";
        return longestGap(from);
    }

    // One start over a history of `albums` albums; with `play`, the player changes tracks every
    // second, ten times, once the tray icon is there, and the program quits afterwards. A
    // machine busy with other tests stalls the program now and then whatever its history (up
    // to 250 ms seen with 100 albums): a window over the limit is measured once more, and both
    // figures are kept. What the history itself would cost shows in every window.
    Run start(int albums, bool play, double limitMs = 100) {
        Run figures;
        QFile::remove(recordsPath());
        QFile::remove(probePath());
        QStringList steps;
        for (const int n : {1, 2}) {
            QFile::remove(gatePath(n));
            QFile::remove(donePath(n));
            steps << QStringLiteral("waitfile ") + gatePath(n);
            for (int i = 1; i <= changes; ++i)
                steps << reportLine(i * 7 + n - 1, i) << QStringLiteral("sleep 1");
            steps << QStringLiteral("touch ") + donePath(n);
        }
        EXPECT_TRUE(writeFile(recordsPath(), history(albums)));
        EXPECT_TRUE(writeFile(stepsPath(), (steps.join(u'\n') + u'\n').toUtf8()));

        murvale.setProcessEnvironment(env);
        murvale.setProgram(QStringLiteral(MURVALE_PROGRAM));
        murvale.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        murvale.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer clock;
        clock.start();
        murvale.start();
        EXPECT_TRUE(murvale.waitForStarted(10000));
        // Polled without a pause: the figure is a fraction of a second.
        while (!trayIconShown() && clock.elapsed() < 60000) {
        }
        EXPECT_LT(clock.elapsed(), 60000) << albums;
        figures.trayMs = clock.elapsed();
        if (!play) {
            murvale.kill();
            murvale.waitForFinished(5000);
            return figures;
        }

        figures.stallMs.append(window(1));
        figures.rssKB = residentKB();
        if (figures.stallMs.first() >= limitMs) figures.stallMs.append(window(2));

        murvale.terminate();
        EXPECT_TRUE(murvale.waitForFinished(20000));
        EXPECT_EQ(murvale.exitCode(), 0);
        return figures;
    }

    TrayDesktop desktop;
    QProcess murvale;
    QProcessEnvironment env;
};

TEST_F(HistoryProcess, ALongHistoryNeitherDelaysTheTrayNorStallsTheMainLoop) {
    // The small start is the reference for memory and the tray; its stalls are only reported.
    const Run small = start(100, true, std::numeric_limits<double>::infinity());
    const Run large = start(50000, true);
    const qint64 fileBytes = QByteArray(history(50000)).size();

    // Every album is still there, and the reports reached the file once it was read.
    const QJsonObject stored = QJsonDocument::fromJson(readFile(recordsPath())).object();
    EXPECT_EQ(stored.size(), 50000);
    EXPECT_TRUE(stored.value(QStringLiteral("artist 70|album 70"))
                    .toObject()
                    .value(QStringLiteral("trackTitles"))
                    .toVariant()
                    .toStringList()
                    .contains(QStringLiteral("Heard again 10")));

    // Three more tray starts each, taken in turns; a start the busy machine slowed is one of
    // four on its side, and the medians are compared.
    QList<qint64> smallStarts{small.trayMs};
    QList<qint64> largeStarts{large.trayMs};
    for (int i = 0; i < 3; ++i) {
        smallStarts.append(start(100, false).trayMs);
        largeStarts.append(start(50000, false).trayMs);
    }
    auto median = [](QList<qint64> starts) {
        std::sort(starts.begin(), starts.end());
        return double(starts[1] + starts[2]) / 2;
    };
    auto list = [](const QList<qint64>& starts) {
        QStringList figures;
        for (const qint64 ms : starts)
            figures.append(QString::number(ms));
        return figures.join(QStringLiteral(", ")).toStdString();
    };
    auto stalls = [](const Run& run) {
        QStringList figures;
        for (const double ms : run.stallMs)
            figures.append(QString::number(ms, 'f', 1));
        return figures.join(QStringLiteral(", ")).toStdString();
    };
    std::printf("history figures: tray %s / %s ms (100 / 50,000 albums), "
                "longest stall %s / %s ms, resident %lld / %lld kB, file %lld kB\n",
                list(smallStarts).c_str(), list(largeStarts).c_str(), stalls(small).c_str(),
                stalls(large).c_str(), small.rssKB, large.rssKB, fileBytes / 1024);
    ASSERT_FALSE(large.stallMs.isEmpty());
    EXPECT_LT(*std::min_element(large.stallMs.cbegin(), large.stallMs.cend()), 100.0);
    EXPECT_LE(median(largeStarts), 1.5 * median(smallStarts));
    EXPECT_LT(large.rssKB, 3 * fileBytes / 1024 + small.rssKB);
}

} // namespace
