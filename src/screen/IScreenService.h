#pragma once

#include "base/Callback.h"

#include <QImage>
#include <QString>

#include <functional>
#include <optional>

// What the application delegate and the settings page need of the cover display link.
class IScreenService {
public:
    virtual ~IScreenService() = default;

    // On the main queue, when the link starts holding back the first push of a newly playing
    // album while its cover settles.
    Callback<void(const QString& key)> onSettleHoldStarted;

    // Runs once per process; main queue.
    virtual void start() = 0;
    // Records what the display should show; returns at once. Main queue.
    virtual void sync(const QString& key, bool playing, const std::optional<QImage>& cover,
                      const QString& coverKey) = 0;

    // Pairs with the code shown on the display. The completion gets success and a message for
    // the user: at once for a code of the wrong length, else on the link's own queue.
    virtual void pair(const QString& code,
                      std::function<void(bool ok, const QString& message)> completion) = 0;
    // Forgets the pairing; main queue.
    virtual void unpair() = 0;
    // Starts looking for the display on the local network; returns at once.
    virtual void startDiscovery() = 0;

    virtual bool isPaired() const = 0;
    // The host name requests go to.
    virtual QString effectiveHost() const = 0;
    // Percent, 5 to 100.
    virtual qint64 brightness() const = 0;
    // Clamps, stores and tells the display; main queue.
    virtual void setBrightness(qint64 value) = 0;
    // When the display last answered well (seconds since 1970); none before that.
    virtual std::optional<double> lastSeen() const = 0;
    // The last error for the user; empty when there is none.
    virtual QString lastError() const = 0;
};
