#pragma once

#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class SerialQueue;

// The audio hardware: objects with numbered properties, read and written by address. The program
// speaks this vocabulary (selectors as four-character codes, a scope, an element) whatever serves
// it; the PipeWire backend serves it for users and FakeHal for tests.

using AudioObjectID = std::uint32_t;
// A status is 0 on success, else one of the codes below (negative numbers may come from a backend).
using HalStatus = std::int32_t;

constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

namespace AudioObjects {
constexpr AudioObjectID none = 0;
constexpr AudioObjectID system = 1;
} // namespace AudioObjects

namespace AudioSelectors {
// System object.
constexpr std::uint32_t defaultOutputDevice = fourCC("dOut");
constexpr std::uint32_t devices = fourCC("dev#");
// The audio process objects (array of 32-bit IDs), and a process object's PID (32-bit signed).
constexpr std::uint32_t processObjects = fourCC("prs#");
constexpr std::uint32_t processPID = fourCC("ppid");
// Devices.
constexpr std::uint32_t nominalSampleRate = fourCC("nsrt");
// Ranges of two doubles (minimum, maximum), 16 bytes each.
constexpr std::uint32_t availableNominalSampleRates = fourCC("nsr#");
constexpr std::uint32_t deviceUID = fourCC("uid ");
constexpr std::uint32_t name = fourCC("lnam");
// Output scope: a 32-bit unsigned flag, and a 32-bit float from 0 to 1.
constexpr std::uint32_t mute = fourCC("mute");
constexpr std::uint32_t volumeScalar = fourCC("volm");
// A device: 32-bit unsigned, not 0 while any client runs IO on it.
constexpr std::uint32_t deviceIsRunningSomewhere = fourCC("gone");
// A device: a 32-bit counter that rises each time a playback stream that a chain should take
// (it plays here, the default device, and is pinned nowhere else) starts to play outside one:
// a new stream, or one whose pin was lifted. Backends whose taps take every process have none.
constexpr std::uint32_t newStreams = fourCC("nstr");
// A process tap: its UID (text).
constexpr std::uint32_t tapUID = fourCC("tuid");
} // namespace AudioSelectors

namespace AudioScopes {
constexpr std::uint32_t global = fourCC("glob");
constexpr std::uint32_t output = fourCC("outp");
} // namespace AudioScopes

namespace HalStatuses {
constexpr HalStatus ok = 0;
constexpr HalStatus notRunning = HalStatus(fourCC("stop"));
constexpr HalStatus unspecified = HalStatus(fourCC("what"));
constexpr HalStatus unknownProperty = HalStatus(fourCC("who?"));
constexpr HalStatus badPropertySize = HalStatus(fourCC("!siz"));
constexpr HalStatus illegalOperation = HalStatus(fourCC("nope"));
constexpr HalStatus badObject = HalStatus(fourCC("!obj"));
constexpr HalStatus unsupportedOperation = HalStatus(fourCC("unop"));
} // namespace HalStatuses

struct AudioPropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = AudioScopes::global;
    // Always the main element (0) here.
    std::uint32_t element = 0;

    bool operator==(const AudioPropertyAddress&) const = default;
};

// A listener is told which of its addresses changed. It is identified by the object it points to,
// so removing it needs the very pointer that was added.
using AudioListener =
    std::shared_ptr<const std::function<void(const std::vector<AudioPropertyAddress>&)>>;

// A stereo mix of every process but the excluded ones, which a private aggregate device can take
// as its input.
struct ProcessTapDescription {
    enum class MuteBehavior { unmuted = 0, muted = 1, mutedWhenTapped = 2 };
    std::vector<AudioObjectID> excludedProcesses;
    QString name;
    QUuid uuid;
    // mutedWhenTapped: the tapped processes' own output is silent while the tap is read.
    MuteBehavior muteBehavior = MuteBehavior::unmuted;
    bool isPrivate = false;
};

// A device made of other devices and taps: it plays to its main sub-device and reads its taps.
struct AggregateDeviceDescription {
    struct SubTap {
        QString uid;
        bool driftCompensation = false;
    };
    QString name;
    QString uid;
    QString mainSubDevice;
    bool isPrivate = false;
    bool isStacked = false;
    std::vector<QString> subDevices;
    std::vector<SubTap> taps;
};

// What an IO callback sees: buffers of 32-bit float samples, each either interleaved (several
// channels) or one channel. Views only: the memory belongs to the device.
struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::uint32_t dataByteSize = 0;
    void* data = nullptr;
};
struct AudioBufferList {
    std::uint32_t numberBuffers = 0;
    AudioBuffer* buffers = nullptr;
};

// 0 is no IO proc.
using AudioDeviceIOProcID = std::uint64_t;
// Runs on the device's real-time IO thread: it must neither lock nor allocate.
using AudioDeviceIOBlock =
    std::function<void(const AudioBufferList& input, const AudioBufferList& output)>;

class AudioHal {
public:
    virtual ~AudioHal() = default;

    virtual bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) = 0;
    virtual HalStatus getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                          std::uint32_t& size) = 0;
    // Reads at most `ioSize` bytes into `data`; `ioSize` comes back as the number written. A text
    // property holds its text as UTF-8 bytes without a terminator.
    virtual HalStatus getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                      std::uint32_t& ioSize, void* data) = 0;
    // Success means the write was accepted, not that the object has changed yet.
    virtual HalStatus setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                      std::uint32_t size, const void* data) = 0;
    // The listener runs on `queue` after the property changed. Remove it before the queue goes.
    virtual HalStatus addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                          SerialQueue& queue, const AudioListener& listener) = 0;
    virtual HalStatus removePropertyListener(AudioObjectID object,
                                             const AudioPropertyAddress& address,
                                             SerialQueue& queue, const AudioListener& listener) = 0;

    // Typed reads of a whole value: a short read is a failure.
    template <class T>
    HalStatus get(AudioObjectID object, const AudioPropertyAddress& address, T& value) {
        std::uint32_t size = sizeof(T);
        T read{};
        const HalStatus status = getPropertyData(object, address, size, &read);
        if (status != HalStatuses::ok) return status;
        if (size != sizeof(T)) return HalStatuses::badPropertySize;
        value = read;
        return HalStatuses::ok;
    }
    template <class T>
    HalStatus set(AudioObjectID object, const AudioPropertyAddress& address, const T& value) {
        return setPropertyData(object, address, sizeof(T), &value);
    }
    HalStatus getText(AudioObjectID object, const AudioPropertyAddress& address, QString& text);

    // Process taps and private aggregate devices, the chain the equaliser plays through. A
    // backend without them answers false and unsupportedOperation.
    virtual bool supportsProcessTaps() { return false; }
    virtual HalStatus createProcessTap(const ProcessTapDescription& description,
                                       AudioObjectID& tap);
    virtual HalStatus destroyProcessTap(AudioObjectID tap);
    virtual HalStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                            AudioObjectID& device);
    virtual HalStatus destroyAggregateDevice(AudioObjectID device);
    virtual HalStatus createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                     AudioDeviceIOProcID& proc);
    virtual HalStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc);
    // Starts the device's IO: the block is called from then on. Stop waits until a call under
    // way is over.
    virtual HalStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc);
    virtual HalStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc);
};
