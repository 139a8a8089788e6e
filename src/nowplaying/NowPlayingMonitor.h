#pragma once

#include "core/TrackInfo.h"
#include "nowplaying/INowPlayingMonitor.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Follows what the music player plays: reads the now-playing adapter's JSON lines (or, when the
// adapter is not installed, polls Apple Music by AppleScript) and reports each change once.
struct RunningApplication;

class NowPlayingMonitor final : public INowPlayingMonitor {
public:
    using TrackCallback = std::function<void(const std::optional<TrackInfo>&)>;

    struct AdapterPaths {
        QString pl;
        QString framework;
    };

    NowPlayingMonitor();
    // Stops a running monitor.
    ~NowPlayingMonitor();
    NowPlayingMonitor(const NowPlayingMonitor&) = delete;
    NowPlayingMonitor& operator=(const NowPlayingMonitor&) = delete;

    // Main queue.
    void start() override;
    void stop() override;
    void restartAdapterStream() override;
    bool running() const;
    bool usingFallback() const override;
    std::shared_ptr<IMusicProbe> musicProbe() override;

    // The adapter script and its framework folder in the program's resource folder
    // ($MURVALE_ADAPTER_DIR when set, else <program folder>/../share/murvale). Any thread.
    static std::optional<AdapterPaths> adapterPaths();
    static QString adapterResourceDir();

    static bool musicRunning();
    static bool musicRunning(const QList<RunningApplication>& running);
    // Apple Music queries; each blocks its (background) thread for at most about 3 s.
    static std::optional<TrackInfo> fetchMusicViaAppleScript();
    static std::optional<bool> fetchMusicPlayingViaAppleScript();
    static std::optional<bool>
    fetchMusicPlayingViaAppleScript(const QList<RunningApplication>& running);
    static std::optional<QByteArray> fetchMusicArtworkData(const QString& album);

    // The text that decides whether a report repeats the previous one.
    static QString signature(const std::optional<TrackInfo>& track);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};
