#pragma once

#include "audio/DeviceAudio.h"
#include "audio/IRateController.h"
#include "audio/LogRateWatcher.h"
#include "audio/MusicRemote.h"
#include "base/Dispatch.h"
#include "core/AppSettings.h"
#include "pipewire/AudioHal.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Keeps the default output device at the sample rate of the track Apple Music plays. The first
// track of an album gets a full switch with the output muted (the dance); later tracks of the
// same album only raise the rate (the live check); after a change of output device the current
// track is checked again. All rate work runs on its own queue, which the procedures block.
class RateController final : public IRateController,
                             public std::enable_shared_from_this<RateController> {
public:
    struct Dependencies {
        // How scripts reach Music.
        MusicRemote::Runner runner = MusicRemote::run;
        LogRateWatcher::Tools logTools = LogRateWatcher::systemTools();
        // The audio hardware the rate is read and set on.
        std::shared_ptr<AudioHal> hal;
        // Whether the rate is followed at all.
        std::shared_ptr<const RateSettings> settings;
        // The equaliser chain a switch mutes through while it runs.
        DigitalMuteChain::Source muteChain;
    };

    // Make it with std::make_shared: queued work holds it weakly.
    explicit RateController(Dependencies dependencies);
    ~RateController() override;
    RateController(const RateController&) = delete;
    RateController& operator=(const RateController&) = delete;

    void syncWatcherToSetting() override;
    void restoreOnQuit() override;
    void consider(const TrackInfo& track) override;

    // The rate to ask of a device that offers `avail`: the rate itself when the device offers it
    // or nothing is known, else the best lower rate it offers (clamped), else the rate.
    static std::pair<int, bool> switchTarget(int rate, const std::vector<int>& avail);

    LogRateWatcher& watcher() { return *watcher_; }
    SerialQueue& queue() { return queue_; }

    // Seconds to wait after a written switch before the player is touched again.
    double rateSwitchSettleSeconds = 1.0;

private:
    enum class Switch { refused, timedOut, confirmed };
    struct Counts {
        std::map<int, int> tally;
        int shielded = 0;
    };

    void handleReport(const QString& identity, const TrackInfo& track, const QString& albumKey);
    void invalidateSession();
    void installDeviceRecheckWatch();
    void removeDeviceRecheckWatch();
    void noteOutputDeviceChanged();
    void deviceCheckAfterDelay(qint64 generation);
    void commitBaselineAfterDance(std::optional<int> detected, bool switchResolved);

    void dance(const TrackInfo& track);
    // The steps of the dance, in the order it takes them.
    bool muteForDance();
    bool verifyDanceMute();
    bool redetectFromStart(const TrackInfo& track, std::optional<int>& detected);
    bool abandonedAfterDetection(const TrackInfo& track);
    void endAlreadyAtRate(const TrackInfo& track, qint64 before);
    bool pauseForDance(const TrackInfo& track);
    struct DanceSwitch {
        // The device is at the detected rate, or at the nearest it offers.
        bool resolved = false;
        bool switched = false;
    };
    DanceSwitch switchForDance(std::optional<int> detected, qint64 before, bool muted);
    Switch danceSwitchRate(AudioObjectID device, int target);
    void endTurnedOffMidSwitch(const TrackInfo& track, std::optional<int> detected,
                               bool resolvedForBaseline);
    void playOnAfterDance(const TrackInfo& track, bool fromStart);
    void logDanceResult(const TrackInfo& track, std::optional<int> detected, qint64 before,
                        bool switched, bool muted);
    void scheduleStallProbe(const QString& title);
    void liveCheck(const TrackInfo& track);
    // The steps of the live check, in the order it takes them.
    bool liveResultStands(const TrackInfo& track, std::optional<int> detected);
    void settleBaseline(const TrackInfo& track, int detected, qint64 before);
    void switchToBaseline(const TrackInfo& track, AudioObjectID device, int detected, int target,
                          qint64 before);
    void raiseForLiveCheck(const TrackInfo& track, int detected, qint64 before);
    void playOnAfterLiveSwitch(const TrackInfo& track, int detected, qint64 before, bool switched);
    void deviceRecheck(const TrackInfo& track);

    std::optional<int> detect(const QString& title, bool allowBet, bool allowRedo,
                              std::optional<double> redoWindowStart);
    // The steps of a detection: its rounds ask the player (twice at most) and watch the log
    // until the deadline; each returns a rate once it decides.
    struct Detection;
    Detection beginDetection(std::optional<double> redoWindowStart);
    std::optional<int> askPlayerIfDue(Detection& detection, const QString& title);
    std::optional<int> watchEvidence(Detection& detection);
    std::optional<int> decideAtDeadline(const Detection& detection, bool allowBet, bool allowRedo);
    static std::optional<QString> selfItem(const LogRateWatcher::IdentityMarks& marks);
    static Counts counts(const std::deque<LogRateWatcher::GroupEvent>& events, double since,
                         qint64 generation, const std::optional<QString>& selfItem);
    static QString tallyText(const std::map<int, int>& tally);
    void logIdentityDiag(const LogRateWatcher::IdentityMarks& marks,
                         const std::optional<QString>& selfId, qint64 generation);
    static void logShield(int shielded, bool selfKnown);

    bool enabled() const;
    bool titleChanged(const TrackInfo& track);
    void send(const QString& script);
    Switch switchRate(AudioObjectID device, int target, qint64& readBack);
    // A later check's switch: pauses the player, switches, settles. `check` names the check in
    // the log, `afterSettle` how playback goes on. `ended` when the song changed before the
    // switch or the switch was turned off meanwhile; the player then plays again.
    struct PausedSwitch {
        bool switched = false;
        bool ended = false;
    };
    PausedSwitch pausedSwitch(const TrackInfo& track, std::optional<AudioObjectID> device,
                              int target, const QString& check, const QString& afterSettle);
    void settle();
    void notify();
    void unmuteStep();
    void setMirror(const std::optional<DeviceAudio::MuteToken>& token);

    MusicRemote::Runner runner_;
    DeviceAudio audio_;
    const std::shared_ptr<const RateSettings> settings_;
    SerialQueue queue_;
    std::shared_ptr<LogRateWatcher> watcher_;

    // On the queue only.
    QString lastConsideredKey;
    std::optional<DeviceAudio::MuteToken> muteToken;
    std::optional<QString> sessionAlbumKey;
    std::optional<QString> sessionAlbumTitle;
    std::optional<QByteArray> sessionArtwork;
    std::optional<qint64> sessionBaseline;
    int baselineSwitchAttempts = 0;
    std::optional<TrackInfo> lastPlayingTrack;
    bool deviceRecheckPending = false;
    qint64 deviceRecheckGeneration = 0;

    // The one value the main thread reads while the queue may be busy.
    std::mutex tokenLock;
    std::optional<DeviceAudio::MuteToken> quitTokenMirror;

    // The device listener: set up and taken down from the main thread (and at destruction).
    std::mutex watchLock;
    std::optional<AudioPropertyAddress> deviceRecheckAddress;
    AudioListener deviceRecheckBlock;
    std::shared_ptr<AudioHal> deviceRecheckHal;
    bool deviceRecheckWatchInstalled = false;
};
