#pragma once

#include <QString>

// GET /pool: one album of the shared pool.
struct PoolAlbum {
    QString artist;
    QString album;
    QString year; // may be ""
};
