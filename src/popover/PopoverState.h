#pragma once

#include "covers/CoverColor.h"

#include <QImage>
#include <QString>

#include <optional>

// Everything the popover shows, as one value.
struct PopoverState {
    // Headline: the play state, "偶遇好碟" or the product name.
    QString statusTitle;
    // The player's name or the weekly listening line.
    QString statusMiddle;
    QString tasteText;
    QString album;
    QString artist;
    QString year;
    // The year is final: no placeholder needed.
    bool yearSettled = false;
    // The wait for a year has lasted long enough to show a placeholder.
    bool yearPlaceholderDue = false;
    std::optional<QImage> cover;
    // The album key of that cover.
    QString coverKey;
    // As shown, with any animated dots.
    QString intro;
    // An idle view: recommendation, daily album, empty library or the off view.
    bool isRecommend = false;
    bool isPlaying = false;
    std::optional<RawPalette> palette;
    // The introduction counts as finished.
    bool introIsGenerated = false;
    // "ai" or "manual".
    QString introSource = QStringLiteral("ai");
    // The user reported this album's introduction as wrong.
    bool introReported = false;
    bool introStreaming = false;
    // A hint, such as the fallback-mode note.
    QString note;
    // Recommendations are switched off.
    bool isOffState = false;
    QString noticeText;
    QString noticeURL;
};
