#pragma once

#include "AudioTestSupport.h"

#include "audio/DeviceAudio.h"
#include "audio/RateController.h"
#include "base/UserDefaults.h"
#include "core/AppSettings.h"
#include "support/VirtualClock.h"

#include <QDateTime>

#include <gtest/gtest.h>

// The rate controller in virtual time, against FakeHal, an in-memory Music and an in-memory log:
// a test plays a track, moves the clock, feeds log lines at chosen moments and reads the log
// lines and player commands that came of it.
class RateScenario : public HalTest {
protected:
    static constexpr double startWall = 1700000000;

    void SetUp() override {
        clock = VirtualClock::install(startWall);
        HalTest::SetUp();
        dac = hal->addDevice(FakeHal::device(QStringLiteral("dac-uid"), QStringLiteral("DAC")));
        hal->setDefaultDevice(dac);
        music.change([](FakeMusic::State& s) { s.title = QStringLiteral("Song"); });
        controller = std::make_shared<RateController>(RateController::Dependencies{
            music.runner(), log.tools(), hal, std::make_shared<AppSettings>(),
            [this] { return muteChain; }});
        controller->onDeviceRateChanged = [this] { ++notified; };
    }

    void TearDown() override {
        // Whatever is still under way runs to its end before the controller goes.
        clock->advance(60);
        controller.reset();
        clock->settle();
        VirtualClock::uninstall();
        HalTest::TearDown();
    }

    static TrackInfo track(const QString& title, const QString& album = QStringLiteral("Album"),
                           const QString& artist = QStringLiteral("Artist")) {
        TrackInfo t;
        t.title = title;
        t.artist = artist;
        t.album = album;
        t.bundleId = QStringLiteral("com.apple.Music");
        t.playing = true;
        return t;
    }

    // Music moves to the track, and the report of it arrives.
    void play(const TrackInfo& t, const QString& sampleRate = QStringLiteral("0")) {
        music.change([&](FakeMusic::State& s) {
            s.title = t.title;
            s.state = QStringLiteral("playing");
            s.sampleRate = sampleRate;
            s.position = QStringLiteral("0");
        });
        controller->consider(t);
        clock->settle();
    }

    // A local file whose rate Music knows: detection ends in its first round. Later tracks stay
    // local; play() with rate "0" makes Music know no rate.
    void playLocal(const TrackInfo& t, int rate) {
        const QString file = home.path() + QStringLiteral("/track.flac");
        writeFile(file, "flac");
        music.change([&](FakeMusic::State& s) { s.location = file; });
        play(t, QString::number(rate));
    }
    // A device with these rates, running at `rate`, as the default output.
    AudioObjectID useDevice(const std::vector<int>& rates, int rate, const QString& name = "DAC") {
        const AudioObjectID id = hal->addDevice(FakeHal::device(name + "-uid", name, rates, rate));
        hal->setDefaultDevice(id);
        return id;
    }
    // Starts over with a controller that has no session.
    void freshController() {
        clock->settle();
        controller = std::make_shared<RateController>(RateController::Dependencies{
            music.runner(), log.tools(), hal, std::make_shared<AppSettings>(),
            [this] { return muteChain; }});
        controller->onDeviceRateChanged = [this] { ++notified; };
    }
    void reset() {
        clearLines();
        music.clearJournal();
        notified = 0;
    }

    // Seconds since the test began.
    double elapsed() const { return clock->now() - startWall; }
    void advanceTo(double seconds) { clock->advance(seconds - elapsed()); }

    // The log lines of the test, leaving out the raw lines the watcher copies.
    QStringList lines() const {
        QStringList out;
        for (const QString& line : home.systemLog()) {
            if (!line.startsWith(QStringLiteral("[码率] 原始行："))) out.append(line);
        }
        return out;
    }
    // The lines that start with `prefix`.
    QStringList lines(const QString& prefix) const {
        QStringList out;
        for (const QString& line : lines()) {
            if (line.startsWith(prefix)) out.append(line);
        }
        return out;
    }
    void clearLines() { home.clearSystemLog(); }

    // A start line of the player item `item`, whose variant names the rate.
    static QString startLine(const QString& item, int rate, int idx = 1) {
        return QStringLiteral("Music: <%1>: (%2): fpfs_StartTrackPlaying AudioGroup "
                              "audio-alac-stereo-%3-24")
            .arg(item)
            .arg(idx)
            .arg(rate);
    }
    static QString aacStartLine(const QString& item) {
        return QStringLiteral(
                   "Music: <%1>: (1): fpfs_StartTrackPlaying AudioGroup audio-stereo-256")
            .arg(item);
    }
    static QString voteLine(int rate, const QString& item = QString()) {
        const QString named = item.isEmpty() ? QString() : QStringLiteral("<%1>: (2): ").arg(item);
        return QStringLiteral("coreaudiod: %1AudioGroup audio-alac-stereo-%2-24")
            .arg(named)
            .arg(rate);
    }
    static QString postingLine(const QString& item) {
        return QStringLiteral("Music: posting ItemBecameCurrent on %1").arg(item);
    }
    // The time of a mark as the identity line shows it.
    static QString markTime(double seconds) {
        return QDateTime::fromMSecsSinceEpoch(qint64((startWall + seconds) * 1000))
            .toString(QStringLiteral("HH:mm:ss.zzz"));
    }

    bool pendingRecord() const {
        return UserDefaults::standard().hasStoredValue(
            QString::fromLatin1(DeviceAudio::pendingMuteKey));
    }

    std::shared_ptr<VirtualClock> clock;
    FakeMusic music;
    FakeLog log;
    std::shared_ptr<RateController> controller;
    AudioObjectID dac = 0;
    int notified = 0;
};
