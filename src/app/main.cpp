#include "core/AppPaths.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "nowplaying/NowPlayingMonitor.h"
#include "platform/Signals.h"
#include "platform/StreamProcess.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Murvale"));
    QApplication::setOrganizationName(QStringLiteral("Murvale"));
    QApplication::setApplicationVersion(QStringLiteral(MURVALE_VERSION));
    // A menu-bar companion: closing a window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    Signals::onTerminationRequest([](int) { QCoreApplication::quit(); });

    AppPaths::ensureDirs();
    Log::info(QStringLiteral("Murvale 启动"));

    // Now-playing: until track handling lands, each report is only logged.
    NowPlayingMonitor monitor;
    monitor.onTrack = [](const std::optional<TrackInfo>& track) {
        if (!track) {
            Log::info(QStringLiteral("当前没有播放"));
            return;
        }
        Log::info(QStringLiteral("正在播放：") + track->title + QStringLiteral(" - ") +
                  track->artist + QStringLiteral("《") + track->album + QStringLiteral("》（") +
                  track->bundleId +
                  (track->playing ? QStringLiteral("，播放中）") : QStringLiteral("，已暂停）")));
    };
    if (AppSettings::shared().serviceEnabled()) monitor.start();

    const int status = app.exec();
    monitor.stop();
    StreamProcess::finishOrphans(1000);
    Log::info(QStringLiteral("Murvale 退出"));
    // A disk that stopped answering must not keep the program from ending.
    Log::flush(0.5);
    return status;
}
