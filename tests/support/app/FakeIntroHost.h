/*
 * Answers the orchestration's questions from fields a test sets directly or through play(). What
 * counts as displayed is the track in the playing view and otherwise the recommendation, if there
 * is one. A test that wants refreshes to reach the orchestrator sets its pointer here; without it
 * they are only counted.
 */
#pragma once

#include "app/IntroHost.h"
#include "app/IntroOrchestrator.h"
#include "core/AlbumKey.h"

// The delegate as the orchestration sees it: what is on display, and a refresh that does what
// the delegate's does while the popover is shown.
class FakeIntroHost final : public IntroHost {
public:
    std::optional<TrackInfo> track;
    QString resolvedArtist;
    QString year;
    QString playerYear;
    bool pauseRecommend = false;
    std::optional<RecItem> rec;
    bool shown = true;
    std::optional<QString> canonical;
    int refreshes = 0;
    IntroOrchestrator* orchestrator = nullptr;

    bool playingView() const { return track && !pauseRecommend; }
    QString displayedKey() override {
        // A canonical key that is set replaces the computed one, even when it is an empty string.
        if (playingView()) return canonical ? *canonical : currentKey();
        return rec ? rec->coverKey : QString();
    }
    QString displayedCoarse() override {
        // Uses the track's own artist, while currentKey() uses resolvedArtist, so the two can name
        // different artists. "Abba" and "Gold" give "abba|gold".
        if (playingView()) return (track->artist + u'|' + track->album).toLower();
        return rec ? (rec->artist + u'|' + rec->album).toLower() : QString();
    }
    std::optional<TrackInfo> currentTrack() const override { return track; }
    QString currentKey() const override {
        return track ? albumKey(resolvedArtist, track->album) : QString();
    }
    QString currentArtist() const override { return resolvedArtist; }
    QString currentYear() const override { return year; }
    QString playerYearKey() const override { return playerYear; }
    bool showingPauseRecommend() const override { return pauseRecommend; }
    std::optional<RecItem> currentRecommendation() override { return rec; }
    bool popoverShown() const override { return shown; }
    void refreshPopoverIfShown() override {
        // Counted before the check, so a test also sees requests made while the popover is hidden.
        ++refreshes;
        if (!shown || !orchestrator) return;
        // The stale slot is cleared first, so that the request after it starts from what is
        // displayed now.
        orchestrator->clearStaleIntroSlot();
        orchestrator->ensureIntroForDisplayed();
    }

    void play(const QString& artist, const QString& album, const QString& bundleId,
              const QString& albumYear = QStringLiteral("1999")) {
        TrackInfo t;
        t.title = QStringLiteral("Track");
        t.artist = artist;
        t.album = album;
        t.bundleId = bundleId;
        t.playing = true;
        track = t;
        resolvedArtist = artist;
        year = albumYear;
        // Holds the album's key and not a year. It comes last because currentKey() reads the track
        // and the resolved artist; any earlier it would give the previous album's key.
        playerYear = currentKey();
    }
};
