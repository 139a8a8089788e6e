#pragma once

#include "audio/EqBand.h"
#include "audio/EqDSP.h"
#include "base/Dispatch.h"
#include "pipewire/AudioHal.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// One equaliser chain on the default output device: a tap that takes the stereo mix of every
// other process (and silences their own output while it is read), a private aggregate device
// that plays to the output device and reads the tap, and an IO proc on it that runs the filters.
// It follows the device's sample rate. One build per object: after stop(), or a failed start(),
// it is discarded.
//
// start() and stop() run on the service's engine queue; `running`, `currentRate` and
// `outputDeviceID` are also read elsewhere.
class EqTapEngine : public std::enable_shared_from_this<EqTapEngine> {
public:
    using Bands = QList<EqBand>;
    using RateChange = std::function<void(double rate)>;

    static constexpr const char* chainName = "Murvale vove";
    static constexpr const char* aggregateUIDPrefix = "com.murvale.app.zarizuza.";

    // Built on `hal`, which also tears it down.
    static std::shared_ptr<EqTapEngine> create(std::shared_ptr<AudioHal> hal);
    ~EqTapEngine();
    EqTapEngine(const EqTapEngine&) = delete;
    EqTapEngine& operator=(const EqTapEngine&) = delete;

    // Builds the chain for the current default output device; starts its IO too when asked.
    // On failure nothing built stays behind and lastStartError says why.
    bool start(const Bands& curveL, const Bands& curveR, bool initialMuted, bool startIOImmediately,
               RateChange onRateChange);
    // Tears everything down, last built first; always succeeds.
    void stop();

    // The hardware the chain is built on.
    AudioHal& hal();

    void installRateListener(RateChange onRateChange);
    void removeRateListener();

    // IO is started on the aggregate device.
    std::atomic<bool> running{false};
    // Tap, aggregate device and IO proc exist.
    bool built = false;
    // Set by the service: built while the output was idle.
    bool builtClean = false;
    // The rate the coefficients are built for.
    std::atomic<double> currentRate{0};
    const std::shared_ptr<EqDSP> dsp = std::make_shared<EqDSP>();
    std::optional<QString> lastStartError;
    AudioObjectID tapID = AudioObjects::none;
    AudioObjectID aggID = AudioObjects::none;
    AudioDeviceIOProcID ioProcID = 0;
    std::atomic<AudioObjectID> outputDeviceID{AudioObjects::none};

private:
    explicit EqTapEngine(std::shared_ptr<AudioHal> hal);
    void failStart(const QString& log, const QString& error);
    // The steps of start(); each failing one says why and takes down what came before it.
    // The tap's UID once the tap exists.
    std::optional<QString> createTap();
    bool createAggregate(const QString& deviceUID, const QString& tapUID);
    void loadFilters(const Bands& curveL, const Bands& curveR, bool initialMuted);
    bool createIOProc();
    bool startIO();
    void destroyAggregate();
    void destroyTap();

    const std::shared_ptr<AudioHal> hal_;
    std::optional<AudioPropertyAddress> rateAddress_;
    AudioListener rateBlock_;
    // Declared last: it goes first, running what is queued while the fields still stand.
    SerialQueue listenerQueue_{QStringLiteral("murvale.zarizuza.rate")};
};
