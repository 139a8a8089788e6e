#pragma once

#include <QString>

// POST /taste: one album of the listener's history.
struct AlbumPair {
    QString artist;
    QString album;
};
