#pragma once

#include <QString>

// GET /notice: the maker's notice; an empty text means none.
struct Notice {
    QString text;
    QString url; // "" for none
    double ts = 0;
};
