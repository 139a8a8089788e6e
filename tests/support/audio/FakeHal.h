#pragma once

#include "pipewire/AudioHal.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// Audio hardware in memory. Devices have a rate, rate ranges, a UID and a name, and may have a
// mute flag and a volume; any call can be made to fail. A rate write may take effect later on the
// clock (virtual in tests). Changes run the listeners of the changed property on their queues.
// Every accepted write is journaled.
// Make it with std::make_shared: delayed rate writes hold it weakly.
class FakeHal final : public AudioHal, public std::enable_shared_from_this<FakeHal> {
public:
    struct Device {
        std::optional<QString> uid;
        std::optional<QString> name;
        double rate = 44100;
        std::vector<std::pair<double, double>> ranges;
        // When set, the bytes of 'nsr#' as they are (ranges cut short, say).
        std::optional<QByteArray> rawRanges;
        // Absent: the device has no such property.
        std::optional<std::uint32_t> mute;
        std::optional<float> volume;
        // Seconds between an accepted rate write and the new rate; negative: never.
        double rateLatency = 0;
    };
    // A standard device: rates in discrete ranges, a UID, a name, mute and volume.
    static Device device(const QString& uid, const QString& name,
                         const std::vector<int>& rates = {44100, 48000, 88200, 96000},
                         double rate = 44100);

    enum class Op {
        has,
        size,
        get,
        set,
        addListener,
        // The chain; the selector does not matter for these.
        createTap,
        destroyTap,
        createAggregate,
        destroyAggregate,
        createIOProc,
        destroyIOProc,
        start,
        stop,
    };

    // Identifiers start at 10 and are never reused.
    AudioObjectID addDevice(const Device& device);
    void removeDevice(AudioObjectID id);
    // Runs the listeners of the default output device when it changes.
    void setDefaultDevice(AudioObjectID id);
    // Changes the device's rate from outside (runs its rate listeners).
    void setRate(AudioObjectID id, double rate);
    void setMute(AudioObjectID id, std::optional<std::uint32_t> mute);
    void setVolume(AudioObjectID id, std::optional<float> volume);
    void setRateLatency(AudioObjectID id, double seconds);

    double rate(AudioObjectID id) const;
    std::optional<std::uint32_t> mute(AudioObjectID id) const;
    std::optional<float> volume(AudioObjectID id) const;

    // The next `times` calls (every call when negative) of `op` for this property of the object
    // return `status`. AudioObjects::none as the object matches every object.
    void fail(AudioObjectID object, std::uint32_t selector, Op op,
              HalStatus status = HalStatuses::unspecified, int times = -1);
    void clearFailures();

    // Accepted writes, "<selector> <object>=<value>", oldest first.
    QStringList writes() const;
    int listenerCount() const;

    // The chain: process objects, taps, aggregate devices and IO procs. A started IO proc gets a
    // thread of its own that calls the block when runIO() asks (or without pause when free
    // running), with buffers of the format set, fed by the input function; what the block writes
    // is kept. While it runs, its aggregate's main sub-device is running somewhere.
    struct IOFormat {
        // Interleaved: one buffer of `channels` channels. Otherwise `channels` buffers of one.
        bool interleaved = false;
        std::uint32_t channels = 2;
        std::uint32_t inputFrames = 256;
        std::uint32_t outputFrames = 256;
        // Output buffers beyond the input ones.
        std::uint32_t extraOutputBuffers = 0;
    };
    using InputFunction = std::function<float(std::uint32_t channel, std::uint64_t frame)>;
    ~FakeHal() override;
    void setSupportsProcessTaps(bool supported);
    // Audio process objects (identifiers from 10 on, like devices); the PIDs in order.
    AudioObjectID addProcess(std::int32_t pid);
    // Other clients' IO on the device ('gone').
    void setRunningSomewhere(AudioObjectID device, bool running);
    // A playback stream that a chain should take starts to play on the device ('nstr').
    void addNewStream(AudioObjectID device);
    void setIOFormat(const IOFormat& format);
    // Silence when none is set.
    void setInput(InputFunction input);
    // Runs `cycles` callbacks on every started IO proc and waits for them; false when none runs
    // or they did not finish within seconds (real time).
    bool runIO(int cycles);
    void setFreeRunning(bool freeRunning);
    // Every sample the blocks wrote to the channel since the last clearOutput(), in order.
    std::vector<float> output(std::uint32_t channel) const;
    void clearOutput();
    int callbacks() const;
    int liveTaps() const;
    int liveAggregates() const;
    int liveIOProcs() const;
    int runningIOProcs() const;
    std::optional<ProcessTapDescription> lastTap() const;
    std::optional<AggregateDeviceDescription> lastAggregate() const;

    bool supportsProcessTaps() override;
    HalStatus createProcessTap(const ProcessTapDescription& description,
                               AudioObjectID& tap) override;
    HalStatus destroyProcessTap(AudioObjectID tap) override;
    HalStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                    AudioObjectID& device) override;
    HalStatus destroyAggregateDevice(AudioObjectID device) override;
    HalStatus createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                             AudioDeviceIOProcID& proc) override;
    HalStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) override;
    HalStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override;
    HalStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override;

    bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) override;
    HalStatus getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                  std::uint32_t& size) override;
    HalStatus getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                              std::uint32_t& ioSize, void* data) override;
    HalStatus setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                              std::uint32_t size, const void* data) override;
    HalStatus addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                  SerialQueue& queue, const AudioListener& listener) override;
    HalStatus removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                     SerialQueue& queue, const AudioListener& listener) override;

private:
    struct Failure {
        AudioObjectID object;
        std::uint32_t selector;
        Op op;
        HalStatus status;
        int times;
    };
    struct Listener {
        AudioObjectID object;
        AudioPropertyAddress address;
        SerialQueue* queue;
        AudioListener block;
    };

    struct IOThread;
    struct IOProc {
        AudioObjectID device = 0;
        AudioDeviceIOBlock block;
        std::shared_ptr<IOThread> thread;
    };

    std::optional<HalStatus> failureLocked(AudioObjectID object, std::uint32_t selector, Op op);
    // Whether IO runs on the device, by another client or by one of our started IO procs.
    bool runningLocked(AudioObjectID device) const;
    // Changing what runs: notes 'gone' of every device whose value changed.
    void runningChangedLocked(const std::map<AudioObjectID, bool>& before);
    std::map<AudioObjectID, bool> runningSnapshotLocked() const;
    void stopThread(std::shared_ptr<IOThread> thread);
    HalStatus valueLocked(AudioObjectID object, const AudioPropertyAddress& address,
                          QByteArray& value) const;
    void notifyLocked(AudioObjectID object, std::uint32_t selector);

    mutable std::mutex mutex_;
    std::map<AudioObjectID, Device> devices_;
    AudioObjectID defaultDevice_ = AudioObjects::none;
    AudioObjectID nextId_ = 10;
    std::vector<Failure> failures_;
    std::vector<Listener> listeners_;
    QStringList writes_;

    bool supportsTaps_ = true;
    std::map<AudioObjectID, std::int32_t> processes_;
    std::map<AudioObjectID, bool> externallyRunning_;
    std::map<AudioObjectID, ProcessTapDescription> taps_;
    std::map<AudioObjectID, AggregateDeviceDescription> aggregates_;
    std::map<AudioDeviceIOProcID, IOProc> ioProcs_;
    AudioDeviceIOProcID nextProc_ = 1;
    std::optional<ProcessTapDescription> lastTap_;
    std::optional<AggregateDeviceDescription> lastAggregate_;
    IOFormat format_;
    InputFunction input_;
    bool freeRunning_ = false;
    // The blocks' output and callback count, apart from mutex_ so an IO thread never waits on
    // a caller that holds it.
    mutable std::mutex outputMutex_;
    std::map<std::uint32_t, std::vector<float>> output_;
    int callbacks_ = 0;
};
