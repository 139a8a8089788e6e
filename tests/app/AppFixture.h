#pragma once

#include "support/QtPrinters.h"
#include "app/AlbumSession.h"
#include "app/AppDelegate.h"
#include "app/Popover.h"
#include "base/SystemLog.h"
#include "base/UserDefaults.h"
#include "core/AppPaths.h"
#include "support/FakeHttpServer.h"
#include "support/TempHome.h"
#include "support/VirtualClock.h"
#include "support/app/FakeAppServices.h"

#include <QDir>

#include <ostream>

// The recommendation the idle popover shows in these tests.
inline RecItem recommendation() {
    RecItem item;
    item.artist = QStringLiteral("Miles Davis");
    item.album = QStringLiteral("Kind of Blue");
    item.year = QStringLiteral("1959");
    item.coverKey = QStringLiteral("miles davis|kind of blue");
    return item;
}

// A delegate over faked services in a private home, on the virtual clock.
class AppTest : public TempHomeTest {
protected:
    void SetUp() override {
        clock = VirtualClock::install();
        // Track handling looks albums up: never on the internet.
        qputenv("MURVALE_ITUNES_BASE", itunes.baseUrl().toUtf8());
        qputenv("MURVALE_MUSICBRAINZ_BASE", musicBrainz.baseUrl().toUtf8());
        qputenv("MURVALE_COVERART_BASE", coverArt.baseUrl().toUtf8());
        // MusicBrainz knows no album.
        musicBrainz.route("/ws/2/release-group/", FakeReply::json(R"({"release-groups":[]})"));
        musicBrainz.route("/ws/2/release/", FakeReply::json(R"({"releases":[]})"));
    }

    void TearDown() override {
        delegate.reset();
        // Lookups still running pace themselves in virtual time.
        clock->advance(600);
        fakes->covers->waitUntilIdle();
        qunsetenv("MURVALE_ITUNES_BASE");
        qunsetenv("MURVALE_MUSICBRAINZ_BASE");
        qunsetenv("MURVALE_COVERART_BASE");
        log().stopRecordingSystemLog();
        VirtualClock::uninstall();
    }

    // Made on first use, so a test can set defaults before.
    AppDelegate& make() {
        if (!delegate) delegate = AppDelegate::create(fakes->services());
        return *delegate;
    }

    AppDelegate& launch() {
        make().applicationDidFinishLaunching();
        return *delegate;
    }

    // A later launch: the first-launch opening has happened before.
    AppDelegate& launchAgain() {
        UserDefaults::standard().setBool(QStringLiteral("didAutoPopFirstLaunchV1"), true);
        return launch();
    }

    // The delegate's album session: its inputs, outputs and read-only view.
    AlbumSession& session() const { return delegate->session(); }

    void set(const QString& key, bool value) { UserDefaults::standard().setBool(key, value); }

    static TrackInfo track(const QString& title, bool playing = true) {
        TrackInfo t;
        t.title = title;
        t.artist = QStringLiteral("Artist");
        t.album = QStringLiteral("Album");
        t.bundleId = QStringLiteral("com.example.player");
        t.playing = playing;
        return t;
    }

    CallLog& log() { return fakes->log; }

    FakeHttpServer itunes;
    FakeHttpServer musicBrainz;
    FakeHttpServer coverArt;
    std::shared_ptr<VirtualClock> clock;
    std::unique_ptr<FakeAppServices> fakes = std::make_unique<FakeAppServices>();
    std::shared_ptr<AppDelegate> delegate;
};
