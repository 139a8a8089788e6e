#pragma once

#include <QString>
#include <QtGlobal>

// GET /app-update: the update manifest as the service sends it; judging it is the caller's.
struct AppUpdate {
    QString version;
    QString level;
    QString note;
    QString zipURL; // JSON key "zip_url"
    QString sha256;
    qint64 size = 0;
    QString signature;
};
