#pragma once

#include <QString>

// GET /free/today: the free album of the day.
struct FreeToday {
    QString date; // "yyyy-MM-dd"
    QString artist;
    QString album;
    QString year;
    QString text;
};
