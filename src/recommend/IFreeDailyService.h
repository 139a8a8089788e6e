#pragma once

#include "base/Callback.h"

#include <QImage>
#include <QString>

#include <optional>

// What the application delegate needs of the daily featured album. Main thread.
class IFreeDailyService {
public:
    // The album of the day.
    struct Daily {
        QString date; // "yyyy-MM-dd"
        QString artist;
        QString album;
        QString year;
        QString text;

        bool operator==(const Daily&) const = default;
    };

    virtual ~IFreeDailyService() = default;

    // After a new album was stored and after its cover arrived.
    Callback<void()> onUpdated;

    virtual void refreshIfNeeded() = 0;
    virtual std::optional<Daily> today() const = 0;
    virtual std::optional<QImage> coverImage() const = 0;
};
