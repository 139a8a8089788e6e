#pragma once

#include "audio/DigitalMuteChain.h"
#include "audio/EqTemplate.h"
#include "audio/IZarIzuzaService.h"
#include "audio/LocalCorrection.h"
#include "base/Dispatch.h"
#include "base/StoreWriter.h"
#include "cloud/CloudService.h"
#include "core/AppSettings.h"
#include "pipewire/AudioHal.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class EqTapEngine;
class IDesktopOpener;

// The equaliser "vove": the template catalogue (its cache and its refresh from the web service),
// the applied template, the user's correction, and the life of the chain. It builds, starts,
// parks (IO stopped, objects kept), tears down and rebuilds the chain on the switch, on the
// now-playing state, on sound appearing on the output or a new stream to filter playing there
// (whatever else keeps the output running), after ten seconds of silence and when the default
// output changes; and it lends the chain's ramped gain to the rate switch as a mute.
//
// The chain's life runs on the engine queue; the listeners of the audio hardware on the device
// queue, from which they only queue work. `stateLock_` guards the fields so marked and is never
// held while calling the hardware, the web service or the log.
class ZarIzuzaService final : public IZarIzuzaService,
                              public DigitalMuteChain,
                              public std::enable_shared_from_this<ZarIzuzaService> {
public:
    using Template = EqTemplate;
    using Band = EqBand;
    using Bands = QList<Band>;

    static constexpr const char* flatID = "flat";
    static constexpr const char* templatesFileName = "eq_templates.json";
    static Template flatTemplate();

    // Fetching through `cloud`, opening the correction file with `opener`.
    // The chain is built on `hal`.
    static std::shared_ptr<ZarIzuzaService> create(CloudService cloud, IDesktopOpener& opener,
                                                   std::shared_ptr<EqSettings> settings,
                                                   std::shared_ptr<AudioHal> hal);
    ~ZarIzuzaService() override;

    void bootstrap() override;
    void shutdown() override;
    void notePlaybackState(bool playing) override;

    void setEnabled(bool on) override;
    // False, changing nothing, for an id that is neither "flat" nor in the catalogue.
    bool applyTemplate(const QString& id) override;
    // Fetches the catalogue and answers with apiState; callers that come while a fetch runs get
    // its answer. The completion runs on the thread that delivers the reply.
    void refresh(StateCompletion completion) override;
    // The equaliser as the settings page sees it.
    QJsonObject apiState(bool fromCache);
    void openCorrectionFile(std::function<void(bool opened)> done) override;
    std::optional<QString> lastEngineError() override;

    bool isChainActive() override;
    AudioObjectID boundOutputDeviceID() override;
    void setDigitalMute(bool mute) override;

    // Files.
    static QJsonObject templateDict(const Template& t);
    static QString templatesPath();
    // At quit (and in tests): waits at most `seconds` until the catalogue's cache file is on the
    // disk as last saved, trying a failed write once more; whether it got there. Any thread.
    bool flushTemplates(double seconds) { return templatesWriter_->flush(seconds); }
    // Re-reads the correction file, made first when missing; a changed text is parsed, logged
    // and sent to the chain.
    void reloadCorrection();
    QString correctionStatusText();

    // What tests look at.
    std::shared_ptr<EqTapEngine> engine();
    QList<Template> cachedTemplates();
    QString cachedRev();
    LocalCorrection::Load correction();

private:
    // A listener added to the hardware, with what removing it takes.
    struct Watch {
        std::shared_ptr<AudioHal> hal;
        AudioObjectID object = AudioObjects::none;
        AudioPropertyAddress address;
        AudioListener block;
    };

    ZarIzuzaService(CloudService cloud, IDesktopOpener& opener,
                    std::shared_ptr<EqSettings> settings, std::shared_ptr<AudioHal> hal);

    std::weak_ptr<ZarIzuzaService> weak() { return weak_from_this(); }
    void onEngineQueue(void (ZarIzuzaService::*work)());

    void loadCacheFromDisk();
    // Hands the catalogue to its writer and returns at once.
    void saveCacheToDisk();
    static std::unique_ptr<StoreWriter> makeTemplatesWriter();
    std::pair<Bands, Bands> currentBands();
    // The template's bands followed by the loaded correction's.
    std::pair<Bands, Bands> curve();
    void pushCurveToEngine();
    void settleToFlat(const QString& reason);
    void fetched(const CloudResult<EqFetchOutcome>& result);
    bool hasCachedTemplate(const QString& id);

    // Engine queue.
    void startEngine();
    void stopEngine();
    void startEngineNow();
    void stopEngineNow();
    void installActivityWatch();
    void removeActivityWatch();
    // Device queue: what the activity listeners hand to the engine queue.
    void queueActivity();
    void queueActivityWatchMove();
    void onActivity();
    void installDeviceWatch();
    void removeDeviceWatch();
    void scheduleDeviceFollowCheck();
    void followDevice(long generation);
    void scheduleSilenceWatch(const std::shared_ptr<EqTapEngine>& engine);
    void checkSilence(const std::weak_ptr<EqTapEngine>& watched);
    bool deviceIsRunningSomewhere();
    AudioListener listener(void (ZarIzuzaService::*onDeviceQueue)());
    // Both listeners added, or neither (with the statuses).
    std::optional<std::pair<Watch, Watch>> addWatches(const Watch& first, const Watch& second,
                                                      HalStatus& firstStatus,
                                                      HalStatus& secondStatus);
    void removeWatch(std::optional<Watch>& watch);

    CloudService cloud_;
    IDesktopOpener& opener_;
    const std::shared_ptr<EqSettings> settings_;
    const std::shared_ptr<AudioHal> hal_;

    std::mutex stateLock_;
    QList<Template> cachedTemplates_;                             // locked
    QString cachedRev_;                                           // locked
    LocalCorrection::Load correction_ = LocalCorrection::Unset{}; // locked
    QString correctionFingerprint_;                               // locked
    std::shared_ptr<EqTapEngine> engine_;                         // locked
    bool digitalMuteWanted_ = false;                              // locked
    bool lastKnownPlaying_ = false;                               // locked
    bool refreshInFlight_ = false;                                // locked
    std::vector<StateCompletion> refreshWaiters_;                 // locked
    long followGeneration_ = 0;                                   // locked
    std::optional<QString> lastEngineError_;                      // locked

    // Engine queue only.
    bool deviceWatchInstalled_ = false;
    std::optional<Watch> devicesWatch_;
    std::optional<Watch> defaultOutWatch_;
    bool activityWatchInstalled_ = false;
    AudioObjectID activityDeviceID_ = AudioObjects::none;
    std::optional<Watch> activityWatch_;
    std::optional<Watch> activityDefaultWatch_;
    // New streams to filter on the device, where the backend tells them.
    std::optional<Watch> activityStreamsWatch_;
    bool warmRebuildPending_ = false;
    int startIOFailureCount_ = 0;
    // Set by shutdown(): work queued behind it (sound the stop itself made audible, a device
    // change) builds no chain that the ending process would leave behind.
    bool shutDown_ = false;

    // The catalogue's cache file goes to the disk from here.
    const std::unique_ptr<StoreWriter> templatesWriter_ = makeTemplatesWriter();

    // Last: they go first, running what is queued while the fields above still stand.
    SerialQueue deviceQueue_{QStringLiteral("murvale.zarizuza.devices")};
    SerialQueue engineQueue_{QStringLiteral("murvale.zarizuza.engine")};
};
