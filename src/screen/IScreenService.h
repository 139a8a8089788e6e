#pragma once

#include "platform/Callback.h"

#include <QImage>
#include <QString>

#include <optional>

// What the application delegate needs of the cover display link.
class IScreenService {
public:
    virtual ~IScreenService() = default;

    // On the main queue, when the link starts holding back the first push of a newly playing
    // album while its cover settles.
    Callback<void(const QString& key)> onSettleHoldStarted;

    // Runs once per process.
    virtual void start() = 0;
    // Records what the display should show; returns at once.
    virtual void sync(const QString& key, bool playing, const std::optional<QImage>& cover,
                      const QString& coverKey) = 0;
};
