#pragma once

#include <QString>

// One recommended album as the delegate and the popover need it; a plain value, never stored.
struct RecItem {
    QString artist;
    QString album;
    QString year;
    QString amURL;
    // The album key under which the cover cache files its cover.
    QString coverKey;
    // "" when the library entry has none.
    QString artistSearch;
    QString albumAlt;

    bool operator==(const RecItem&) const = default;
};
