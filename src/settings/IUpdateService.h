#pragma once

#include "base/Callback.h"
#include "cloud/AppUpdateWire.h"

#include <QString>

#include <optional>

// What the application delegate and the settings routes need of the self-update. Main thread.
class IUpdateService {
public:
    // The phase of the self-update; `downloading` carries the fraction received (-1 while the
    // size is unknown), `failed` the message for the user.
    struct State {
        enum class Phase {
            idle,
            checking,
            latest,
            available,
            downloading,
            downloaded,
            installing,
            failed,
        };
        Phase phase = Phase::idle;
        double fraction = -1;
        QString message;

        static State of(Phase phase) { return State{phase, -1, {}}; }
        static State downloading(double fraction) {
            return State{Phase::downloading, fraction, {}};
        }
        static State failed(const QString& message) { return State{Phase::failed, -1, message}; }
        // "idle", "checking", ... as the settings page knows them.
        QString phaseName() const;
        bool operator==(const State&) const = default;
    };

    virtual ~IUpdateService() = default;

    // After every change of the state.
    Callback<void()> onChanged;

    virtual State state() const = 0;
    // The last check failed (a later failure of a download does not change it).
    virtual bool failureWasCheck() const = 0;
    // The manifest of the last successful check.
    virtual std::optional<AppUpdate> manifest() const = 0;
    // The running version, normalised.
    virtual QString currentVersion() const = 0;
    // When (seconds since 1970) the day-old rule of `checkIfStale` next lets a check run: the
    // last successful check and a day, or now when that has passed.
    virtual double nextStaleCheckAt() const = 0;

    // At launch: tidies up after an update that has been installed.
    virtual void bootHousekeeping() = 0;
    // Checks for an update when the last check is a day old.
    virtual void checkIfStale() = 0;
    // The same with an hour.
    virtual void checkOnPopoverOpen() = 0;
    // Returns at once; the result arrives later on the main thread.
    virtual void check(bool force) = 0;
    virtual void startDownload() = 0;
    // Swaps in the downloaded version and quits; the program starts again from the new files.
    virtual void install() = 0;
};
