#pragma once

#include "platform/AudioHal.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

    enum class Op { has, size, get, set, addListener };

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

    std::optional<HalStatus> failureLocked(AudioObjectID object, std::uint32_t selector, Op op);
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
};
