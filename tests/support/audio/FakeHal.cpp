/*
 * Plays the audio hardware layer in memory. Devices, processes, taps and aggregates live in maps
 * keyed by ids from one counter; property calls first consult the scripted failures, then take
 * their value from valueLocked, and changes are posted to the matching listeners' queues.
 * deviceStart gives an IO proc a real thread that makes input, calls the block and collects its
 * output. mutex_ guards the state and outputMutex_ the collected samples; functions ending in
 * Locked expect mutex_ to be held. IO threads take mutex_ in each cycle, so they are joined only
 * after it is released.
 */
#include "FakeHal.h"

#include "base/Clock.h"
#include "base/Dispatch.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// Property values travel as raw bytes in the machine's own byte order, and lists are these pieces
// joined end to end.
template <class T> QByteArray bytesOf(const T& value) {
    return QByteArray(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Tells values of fixed size from lists and strings. getPropertyData refuses a buffer too small
// for the former but cuts the latter to fit.
bool scalar(std::uint32_t selector) {
    return selector != AudioSelectors::devices &&
           selector != AudioSelectors::availableNominalSampleRates &&
           selector != AudioSelectors::deviceUID && selector != AudioSelectors::name &&
           selector != AudioSelectors::processObjects && selector != AudioSelectors::tapUID;
}

// The tapUID property and the check in createAggregateDevice both use this text, and that check
// compares case, so the two have to keep sharing one form.
QString tapUIDOf(const ProcessTapDescription& tap) {
    return tap.uuid.toString(QUuid::WithoutBraces).toUpper();
}

// Unpacks four characters, highest byte first: 0x41424344 gives "ABCD". The closing 0 ends the
// string for fromLatin1.
QString selectorText(std::uint32_t selector) {
    const char code[] = {char(selector >> 24), char(selector >> 16), char(selector >> 8),
                         char(selector), 0};
    return QString::fromLatin1(code);
}

} // namespace

// Only builds the description; the device exists once addDevice has taken it. Each rate becomes a
// range with equal ends, so 44100 turns into (44100, 44100). Mute and volume are given values,
// which also means that the device has both controls.
FakeHal::Device FakeHal::device(const QString& uid, const QString& name,
                                const std::vector<int>& rates, double rate) {
    Device d;
    d.uid = uid;
    d.name = name;
    d.rate = rate;
    for (int r : rates)
        d.ranges.emplace_back(r, r);
    d.mute = 0;
    d.volume = 1.0f;
    return d;
}

AudioObjectID FakeHal::addDevice(const Device& device) {
    std::lock_guard lock(mutex_);
    // Processes, taps and aggregates draw from the same counter, so one id does not name two kinds
    // of object; valueLocked relies on this when it searches the maps in turn.
    const AudioObjectID id = nextId_++;
    devices_[id] = device;
    notifyLocked(AudioObjects::system, AudioSelectors::devices);
    return id;
}

// Listeners hear of the change even when the id was unknown. defaultDevice_ is left as it is, even
// if it named this device.
void FakeHal::removeDevice(AudioObjectID id) {
    std::lock_guard lock(mutex_);
    devices_.erase(id);
    notifyLocked(AudioObjects::system, AudioSelectors::devices);
}

void FakeHal::setDefaultDevice(AudioObjectID id) {
    std::lock_guard lock(mutex_);
    if (defaultDevice_ == id) return;
    defaultDevice_ = id;
    notifyLocked(AudioObjects::system, AudioSelectors::defaultOutputDevice);
}

// Also ends a delayed rate write from setPropertyData. The device may be gone by then, so an
// unknown id is ignored, and an unchanged rate notifies nobody.
void FakeHal::setRate(AudioObjectID id, double rate) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end() || it->second.rate == rate) return;
    it->second.rate = rate;
    notifyLocked(id, AudioSelectors::nominalSampleRate);
}

// Passing nullopt takes the control away, and the property then reads as unknown. Unlike a write
// through setPropertyData, this neither notifies listeners nor adds to writes().
void FakeHal::setMute(AudioObjectID id, std::optional<std::uint32_t> mute) {
    std::lock_guard lock(mutex_);
    if (auto it = devices_.find(id); it != devices_.end()) it->second.mute = mute;
}

void FakeHal::setVolume(AudioObjectID id, std::optional<float> volume) {
    std::lock_guard lock(mutex_);
    if (auto it = devices_.find(id); it != devices_.end()) it->second.volume = volume;
}

// Decides what a later rate write does: 0 applies it at once, a positive value applies it after
// that many seconds of the current TimeSource, and a negative one accepts it but never applies it.
void FakeHal::setRateLatency(AudioObjectID id, double seconds) {
    std::lock_guard lock(mutex_);
    if (auto it = devices_.find(id); it != devices_.end()) it->second.rateLatency = seconds;
}

double FakeHal::rate(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    return it == devices_.end() ? 0 : it->second.rate;
}

// The result is nullopt both for an unknown device and for one without a mute control.
std::optional<std::uint32_t> FakeHal::mute(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    return it == devices_.end() ? std::nullopt : it->second.mute;
}

std::optional<float> FakeHal::volume(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    return it == devices_.end() ? std::nullopt : it->second.volume;
}

// Scripts a failure for calls that match op and selector. An object of AudioObjects::none matches
// any object. A positive `times` fails that many calls and then lapses; zero or less lasts until
// clearFailures().
void FakeHal::fail(AudioObjectID object, std::uint32_t selector, Op op, HalStatus status,
                   int times) {
    std::lock_guard lock(mutex_);
    failures_.push_back({object, selector, op, status, times});
}

void FakeHal::clearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

QStringList FakeHal::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

int FakeHal::listenerCount() const {
    std::lock_guard lock(mutex_);
    return int(listeners_.size());
}

// The first matching rule in the order added wins, and using it counts. With times = 2 the first
// call leaves 1, the second removes the rule and the third goes through. Calls that concern no
// property pass selector 0, so their rules must carry 0 too.
std::optional<HalStatus> FakeHal::failureLocked(AudioObjectID object, std::uint32_t selector,
                                                Op op) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->op != op || it->selector != selector) continue;
        if (it->object != AudioObjects::none && it->object != object) continue;
        // Copied first, because erasing the rule invalidates the iterator.
        const HalStatus status = it->status;
        if (it->times > 0 && --it->times == 0) failures_.erase(it);
        return status;
    }
    return std::nullopt;
}

// The one source of property values: has, size, get and set all ask here, so they agree on which
// properties exist and how long they are. The kinds of object are tried in turn, and an id found
// in none of the maps is a badObject.
HalStatus FakeHal::valueLocked(AudioObjectID object, const AudioPropertyAddress& address,
                               QByteArray& value) const {
    if (address.element != 0) return HalStatuses::unknownProperty;
    if (object == AudioObjects::system && address.selector == AudioSelectors::processObjects) {
        value.clear();
        for (const auto& [id, pid] : processes_)
            value += bytesOf(id);
        return HalStatuses::ok;
    }
    if (auto process = processes_.find(object); process != processes_.end()) {
        if (address.selector != AudioSelectors::processPID) return HalStatuses::unknownProperty;
        value = bytesOf(process->second);
        return HalStatuses::ok;
    }
    if (auto tap = taps_.find(object); tap != taps_.end()) {
        if (address.selector == AudioSelectors::name) {
            value = tap->second.name.toUtf8();
            return HalStatuses::ok;
        }
        if (address.selector == AudioSelectors::tapUID) {
            value = tapUIDOf(tap->second).toUtf8();
            return HalStatuses::ok;
        }
        return HalStatuses::unknownProperty;
    }
    if (auto aggregate = aggregates_.find(object); aggregate != aggregates_.end()) {
        if (address.selector == AudioSelectors::name) {
            value = aggregate->second.name.toUtf8();
            return HalStatuses::ok;
        }
        if (address.selector == AudioSelectors::deviceUID) {
            value = aggregate->second.uid.toUtf8();
            return HalStatuses::ok;
        }
        return HalStatuses::unknownProperty;
    }
    if (object == AudioObjects::system) {
        if (address.selector == AudioSelectors::defaultOutputDevice) {
            value = bytesOf(defaultDevice_);
            return HalStatuses::ok;
        }
        if (address.selector == AudioSelectors::devices) {
            value.clear();
            for (const auto& [id, device] : devices_)
                value += bytesOf(id);
            return HalStatuses::ok;
        }
        return HalStatuses::unknownProperty;
    }
    auto it = devices_.find(object);
    if (it == devices_.end()) return HalStatuses::badObject;
    const Device& d = it->second;
    // Mute and volume exist only in the output scope, and nothing else does there. An empty
    // optional reads as a missing property.
    if (address.scope == AudioScopes::output) {
        if (address.selector == AudioSelectors::mute && d.mute) {
            value = bytesOf(*d.mute);
            return HalStatuses::ok;
        }
        if (address.selector == AudioSelectors::volumeScalar && d.volume) {
            value = bytesOf(*d.volume);
            return HalStatuses::ok;
        }
        return HalStatuses::unknownProperty;
    }
    // Any scope other than output arrives here; it is not checked further.
    switch (address.selector) {
    case AudioSelectors::deviceIsRunningSomewhere:
        // Worked out on each read from the external flag and the started IO procs, so there is no
        // stored copy to keep in step.
        value = bytesOf(std::uint32_t(runningLocked(object) ? 1 : 0));
        return HalStatuses::ok;
    case AudioSelectors::nominalSampleRate:
        value = bytesOf(d.rate);
        return HalStatuses::ok;
    case AudioSelectors::availableNominalSampleRates:
        // rawRanges replaces the list byte for byte, which allows lengths that are no whole number
        // of ranges.
        if (d.rawRanges) {
            value = *d.rawRanges;
            return HalStatuses::ok;
        }
        value.clear();
        for (const auto& [low, high] : d.ranges)
            value += bytesOf(low) + bytesOf(high);
        return HalStatuses::ok;
    case AudioSelectors::deviceUID:
        if (!d.uid) return HalStatuses::unknownProperty;
        value = d.uid->toUtf8();
        return HalStatuses::ok;
    case AudioSelectors::name:
        if (!d.name) return HalStatuses::unknownProperty;
        value = d.name->toUtf8();
        return HalStatuses::ok;
    }
    return HalStatuses::unknownProperty;
}

// Matches object and selector only; the listener's scope is not compared. The caller holds mutex_,
// so a block called right here would deadlock as soon as it used the fake; it goes to the
// listener's queue instead.
void FakeHal::notifyLocked(AudioObjectID object, std::uint32_t selector) {
    for (const Listener& l : listeners_) {
        if (l.object != object || l.address.selector != selector) continue;
        // Block and address are captured by copy, since the entry in listeners_ may be removed
        // before the queue gets to the call. A call already queued therefore still runs after
        // removal.
        l.queue->async([block = l.block, address = l.address] { (*block)({address}); });
    }
}

bool FakeHal::hasProperty(AudioObjectID object, const AudioPropertyAddress& address) {
    std::lock_guard lock(mutex_);
    // Any scripted status means "no such property" here, as a bool cannot carry it.
    if (auto failure = failureLocked(object, address.selector, Op::has)) return false;
    QByteArray value;
    return valueLocked(object, address, value) == HalStatuses::ok;
}

HalStatus FakeHal::getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                       std::uint32_t& size) {
    std::lock_guard lock(mutex_);
    if (auto failure = failureLocked(object, address.selector, Op::size)) return *failure;
    QByteArray value;
    const HalStatus status = valueLocked(object, address, value);
    // On an error the caller's size stays untouched.
    if (status == HalStatuses::ok) size = std::uint32_t(value.size());
    return status;
}

// ioSize is the buffer's capacity on entry and the number of bytes copied on return. A 12-byte
// list read into 8 bytes yields the first 8 and ok, while a 4-byte mute flag read into 2 bytes is
// a badPropertySize and copies nothing.
HalStatus FakeHal::getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                   std::uint32_t& ioSize, void* data) {
    std::lock_guard lock(mutex_);
    if (auto failure = failureLocked(object, address.selector, Op::get)) return *failure;
    QByteArray value;
    const HalStatus status = valueLocked(object, address, value);
    if (status != HalStatuses::ok) return status;
    if (ioSize < std::uint32_t(value.size()) && scalar(address.selector))
        return HalStatuses::badPropertySize;
    ioSize = std::min(ioSize, std::uint32_t(value.size()));
    // An empty list copies nothing, so memcpy is not handed a pointer that may be null.
    if (ioSize > 0) std::memcpy(data, value.constData(), ioSize);
    return HalStatuses::ok;
}

HalStatus FakeHal::setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                   std::uint32_t size, const void* data) {
    std::lock_guard lock(mutex_);
    if (auto failure = failureLocked(object, address.selector, Op::set)) return *failure;
    // The current value is fetched to learn whether the property exists and how many bytes a write
    // must have.
    QByteArray current;
    const HalStatus status = valueLocked(object, address, current);
    if (status != HalStatuses::ok) return status;
    // System properties, names, UIDs and rate lists can be read but not written.
    if (object == AudioObjects::system || address.selector == AudioSelectors::deviceUID ||
        address.selector == AudioSelectors::name ||
        address.selector == AudioSelectors::availableNominalSampleRates)
        return HalStatuses::illegalOperation;
    if (size != std::uint32_t(current.size())) return HalStatuses::badPropertySize;
    Device& d = devices_[object];
    // Entries for writes() look like "ABCD 7=48000": selector, object id, value. QString::number
    // keeps six significant digits of a fractional type.
    const QString label = selectorText(address.selector) + u' ' + QString::number(object) + u'=';
    if (address.selector == AudioSelectors::nominalSampleRate) {
        double hz = 0;
        std::memcpy(&hz, data, sizeof hz);
        // Logged before the latency is looked at, so a write that never takes effect is still seen
        // in writes().
        writes_.append(label + QString::number(hz));
        if (d.rateLatency < 0) return HalStatuses::ok;
        if (d.rateLatency == 0) {
            // Writing the rate the device already has succeeds without a notification.
            if (d.rate != hz) {
                d.rate = hz;
                notifyLocked(object, address.selector);
            }
            return HalStatuses::ok;
        }
        // The timer must neither keep the fake alive nor touch it once destroyed, hence the weak
        // pointer. It works only when a shared_ptr owns the fake; otherwise lock() gives null and
        // the rate never changes.
        std::weak_ptr<FakeHal> weak = weak_from_this();
        TimeSource::current().schedule(d.rateLatency, [weak, object, hz] {
            if (auto self = weak.lock()) self->setRate(object, hz);
        });
        return HalStatuses::ok;
    }
    if (address.selector == AudioSelectors::mute) {
        std::uint32_t flag = 0;
        std::memcpy(&flag, data, sizeof flag);
        writes_.append(label + QString::number(flag));
        d.mute = flag;
    } else {
        float volume = 0;
        std::memcpy(&volume, data, sizeof volume);
        writes_.append(label + QString::number(double(volume)));
        d.volume = volume;
    }
    // Unlike the rate, these writes notify even when the value stays the same.
    notifyLocked(object, address.selector);
    return HalStatuses::ok;
}

// Only the system object and plain devices accept listeners; taps, processes and aggregates give
// badObject. The queue is kept by address and must outlive the registration. Adding the same
// listener twice makes it run twice for each change.
HalStatus FakeHal::addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                       SerialQueue& queue, const AudioListener& listener) {
    std::lock_guard lock(mutex_);
    if (auto failure = failureLocked(object, address.selector, Op::addListener)) return *failure;
    if (object != AudioObjects::system && !devices_.count(object)) return HalStatuses::badObject;
    listeners_.push_back({object, address, &queue, listener});
    return HalStatuses::ok;
}

// Object, address, queue and listener must all match those given when adding, so the caller has to
// keep them. One registration goes per call, and with none left the result is illegalOperation.
HalStatus FakeHal::removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                          SerialQueue& queue, const AudioListener& listener) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return l.object == object && l.address == address && l.queue == &queue &&
               l.block == listener;
    });
    if (it == listeners_.end()) return HalStatuses::illegalOperation;
    listeners_.erase(it);
    return HalStatuses::ok;
}

// What a started IO proc's thread shares with the fake. The thread holds its own shared_ptr, so
// this outlives the entry in ioProcs_. The mutex guards the counters and flags; the one condition
// variable serves both directions, telling the thread of new work and runIO of finished cycles,
// which is why wakers use notify_all.
struct FakeHal::IOThread {
    std::mutex mutex;
    std::condition_variable wake;
    // Cycles asked for by runIO and not yet begun.
    int pending = 0;
    // Cycles finished since this thread started, with their output already stored.
    int done = 0;
    // Lets the thread run cycle after cycle without waiting for pending ones.
    bool freeRunning = false;
    bool stopping = false;
    std::thread thread;
};

// The IO threads use this object through a plain pointer, so they must be joined before its
// members go. Joining under mutex_ would deadlock with a thread waiting for it to begin a cycle,
// so the threads are moved out first.
FakeHal::~FakeHal() {
    std::vector<std::shared_ptr<IOThread>> threads;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, proc] : ioProcs_) {
            if (proc.thread) threads.push_back(std::move(proc.thread));
        }
    }
    for (auto& thread : threads)
        stopThread(thread);
}

void FakeHal::setSupportsProcessTaps(bool supported) {
    std::lock_guard lock(mutex_);
    supportsTaps_ = supported;
}

AudioObjectID FakeHal::addProcess(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    const AudioObjectID id = nextId_++;
    processes_[id] = pid;
    return id;
}

// The flag stands for use by others and is combined with the fake's own IO procs. Clearing it
// while such a proc runs leaves the device running and sends no notification.
void FakeHal::setRunningSomewhere(AudioObjectID device, bool running) {
    std::lock_guard lock(mutex_);
    const auto before = runningSnapshotLocked();
    externallyRunning_[device] = running;
    runningChangedLocked(before);
}

// Sends only the notification; no state changes with it.
void FakeHal::addNewStream(AudioObjectID device) {
    std::lock_guard lock(mutex_);
    notifyLocked(device, AudioSelectors::newStreams);
}

// Running threads take up the new format at their next cycle, never in the middle of one.
void FakeHal::setIOFormat(const IOFormat& format) {
    std::lock_guard lock(mutex_);
    format_ = format;
}

// The function is called on the IO threads, for each channel and frame, without mutex_ held. An
// empty function means silence.
void FakeHal::setInput(InputFunction input) {
    std::lock_guard lock(mutex_);
    input_ = std::move(input);
}

// Asks each started proc for `cycles` more callbacks and waits for them: with 5 done and 3 asked
// for, it waits until 8. The result is false when no proc is running or the wait times out. A
// thread stopped meanwhile ends its wait as well and does not count as a failure.
bool FakeHal::runIO(int cycles) {
    std::vector<std::pair<std::shared_ptr<IOThread>, int>> waits;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, proc] : ioProcs_) {
            if (!proc.thread) continue;
            // mutex_ is taken before the thread's mutex. The IO thread never holds both, so this
            // order cannot clash with it.
            std::lock_guard threadLock(proc.thread->mutex);
            proc.thread->pending += cycles;
            // The shared_ptr keeps the thread's state valid should the proc be destroyed during
            // the wait.
            waits.emplace_back(proc.thread, proc.thread->done + cycles);
            proc.thread->wake.notify_all();
        }
    }
    if (waits.empty()) return false;
    for (auto& [thread, target] : waits) {
        std::unique_lock lock(thread->mutex);
        // A test that waits on the audio thread waits in real time: nothing here is a delay.
        if (!thread->wake.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return thread->done >= target || thread->stopping; }))
            return false;
    }
    return true;
}

void FakeHal::setFreeRunning(bool freeRunning) {
    std::lock_guard lock(mutex_);
    // Kept for procs started later; the loop below reaches those already running.
    freeRunning_ = freeRunning;
    for (auto& [id, proc] : ioProcs_) {
        if (!proc.thread) continue;
        std::lock_guard threadLock(proc.thread->mutex);
        proc.thread->freeRunning = freeRunning;
        proc.thread->wake.notify_all();
    }
}

std::vector<float> FakeHal::output(std::uint32_t channel) const {
    std::lock_guard lock(outputMutex_);
    auto it = output_.find(channel);
    return it == output_.end() ? std::vector<float>{} : it->second;
}

// callbacks_ keeps counting; only the samples are dropped.
void FakeHal::clearOutput() {
    std::lock_guard lock(outputMutex_);
    output_.clear();
}

int FakeHal::callbacks() const {
    std::lock_guard lock(outputMutex_);
    return callbacks_;
}

int FakeHal::liveTaps() const {
    std::lock_guard lock(mutex_);
    return int(taps_.size());
}

int FakeHal::liveAggregates() const {
    std::lock_guard lock(mutex_);
    return int(aggregates_.size());
}

int FakeHal::liveIOProcs() const {
    std::lock_guard lock(mutex_);
    return int(ioProcs_.size());
}

int FakeHal::runningIOProcs() const {
    std::lock_guard lock(mutex_);
    // A proc holds a thread exactly while it is started, so the pointer doubles as the running
    // flag.
    return int(std::count_if(ioProcs_.begin(), ioProcs_.end(),
                             [](const auto& entry) { return bool(entry.second.thread); }));
}

// Remains after the tap is destroyed, so a test can still look at the description.
std::optional<ProcessTapDescription> FakeHal::lastTap() const {
    std::lock_guard lock(mutex_);
    return lastTap_;
}

std::optional<AggregateDeviceDescription> FakeHal::lastAggregate() const {
    std::lock_guard lock(mutex_);
    return lastAggregate_;
}

bool FakeHal::supportsProcessTaps() {
    std::lock_guard lock(mutex_);
    return supportsTaps_;
}

HalStatus FakeHal::createProcessTap(const ProcessTapDescription& description, AudioObjectID& tap) {
    std::lock_guard lock(mutex_);
    // The caller gets AudioObjects::none on every failure below.
    tap = AudioObjects::none;
    // No tap has an id yet, so only a rule for AudioObjects::none can match here.
    if (auto failure = failureLocked(AudioObjects::none, 0, Op::createTap)) return *failure;
    if (!supportsTaps_) return HalStatuses::unsupportedOperation;
    tap = nextId_++;
    taps_[tap] = description;
    lastTap_ = description;
    return HalStatuses::ok;
}

HalStatus FakeHal::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard lock(mutex_);
    if (auto failure = failureLocked(tap, 0, Op::destroyTap)) return *failure;
    return taps_.erase(tap) ? HalStatuses::ok : HalStatuses::badObject;
}

// The main sub-device must be the UID of a present device and each listed tap must be alive; an
// empty tap list passes. The new aggregate is not added to devices_, so the system's device list
// does not show it and its listeners are not told.
HalStatus FakeHal::createAggregateDevice(const AggregateDeviceDescription& description,
                                         AudioObjectID& device) {
    std::lock_guard lock(mutex_);
    device = AudioObjects::none;
    if (auto failure = failureLocked(AudioObjects::none, 0, Op::createAggregate)) return *failure;
    const bool hasMain = std::any_of(devices_.begin(), devices_.end(), [&](const auto& entry) {
        return entry.second.uid && *entry.second.uid == description.mainSubDevice;
    });
    const bool hasTaps =
        std::all_of(description.taps.begin(), description.taps.end(), [&](const auto& subTap) {
            return std::any_of(taps_.begin(), taps_.end(), [&](const auto& entry) {
                return tapUIDOf(entry.second) == subTap.uid;
            });
        });
    if (!hasMain || !hasTaps) return HalStatuses::badObject;
    device = nextId_++;
    aggregates_[device] = description;
    lastAggregate_ = description;
    return HalStatuses::ok;
}

HalStatus FakeHal::destroyAggregateDevice(AudioObjectID device) {
    std::vector<std::shared_ptr<IOThread>> threads;
    {
        std::lock_guard lock(mutex_);
        if (auto failure = failureLocked(device, 0, Op::destroyAggregate)) return *failure;
        if (!aggregates_.count(device)) return HalStatuses::badObject;
        // The snapshot has to come before the procs and the aggregate go, since runningLocked
        // works the state out from them.
        const auto before = runningSnapshotLocked();
        // Its IO procs go with it.
        for (auto it = ioProcs_.begin(); it != ioProcs_.end();) {
            if (it->second.device != device) {
                ++it;
                continue;
            }
            // Only threads of started procs need joining; the procs themselves are erased either
            // way.
            if (it->second.thread) threads.push_back(std::move(it->second.thread));
            it = ioProcs_.erase(it);
        }
        aggregates_.erase(device);
        runningChangedLocked(before);
    }
    for (auto& thread : threads)
        stopThread(thread);
    return HalStatuses::ok;
}

// IO procs attach to aggregates only; a plain device or an empty block gives badObject, and `proc`
// stays 0 on failure.
HalStatus FakeHal::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                  AudioDeviceIOProcID& proc) {
    std::lock_guard lock(mutex_);
    proc = 0;
    if (auto failure = failureLocked(device, 0, Op::createIOProc)) return *failure;
    if (!aggregates_.count(device) || !block) return HalStatuses::badObject;
    proc = nextProc_++;
    ioProcs_[proc] = {device, std::move(block), nullptr};
    return HalStatuses::ok;
}

HalStatus FakeHal::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
    std::shared_ptr<IOThread> thread;
    {
        std::lock_guard lock(mutex_);
        if (auto failure = failureLocked(device, 0, Op::destroyIOProc)) return *failure;
        auto it = ioProcs_.find(proc);
        // A proc id is valid only together with the device it was made for; deviceStart and
        // deviceStop hold to the same rule.
        if (it == ioProcs_.end() || it->second.device != device) return HalStatuses::badObject;
        const auto before = runningSnapshotLocked();
        thread = std::move(it->second.thread);
        ioProcs_.erase(it);
        runningChangedLocked(before);
    }
    if (thread) stopThread(thread);
    return HalStatuses::ok;
}

HalStatus FakeHal::deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
    std::lock_guard lock(mutex_);
    if (auto failure = failureLocked(device, 0, Op::start)) return *failure;
    auto it = ioProcs_.find(proc);
    if (it == ioProcs_.end() || it->second.device != device) return HalStatuses::badObject;
    // Starting a started proc succeeds and keeps its one thread.
    if (it->second.thread) return HalStatuses::ok;
    const auto before = runningSnapshotLocked();
    auto thread = std::make_shared<IOThread>();
    thread->freeRunning = freeRunning_;
    it->second.thread = thread;
    // The thread calls its own copy, which stays valid when the entry in ioProcs_ is erased while
    // a callback is still running.
    const AudioDeviceIOBlock block = it->second.block;
    thread->thread = std::thread([this, thread, block] {
        // Counts input frames from 0 at each start, so a restarted proc hears the input from its
        // beginning.
        std::uint64_t frame = 0;
        for (;;) {
            {
                std::unique_lock threadLock(thread->mutex);
                thread->wake.wait(threadLock, [&] {
                    return thread->stopping || thread->pending > 0 || thread->freeRunning;
                });
                // Stopping comes before pending cycles: those not yet begun are dropped.
                if (thread->stopping) return;
                if (thread->pending > 0) --thread->pending;
            }
            IOFormat format;
            InputFunction input;
            {
                // Format and input are copied so that the block runs without mutex_ and may itself
                // call the fake.
                std::lock_guard halLock(mutex_);
                format = format_;
                input = input_;
            }
            // Stereo is one buffer of two channels when interleaved, else two buffers of one
            // channel.
            const std::uint32_t buffers = format.interleaved ? 1 : format.channels;
            const std::uint32_t perBuffer = format.interleaved ? format.channels : 1;
            // Sized in full at the start, because the views below keep pointers into these
            // vectors.
            std::vector<std::vector<float>> in(buffers), out(buffers + format.extraOutputBuffers);
            std::vector<AudioBuffer> inViews, outViews;
            for (std::uint32_t b = 0; b < buffers; ++b) {
                in[b].resize(std::size_t(format.inputFrames) * perBuffer);
                for (std::uint32_t f = 0; f < format.inputFrames; ++f) {
                    for (std::uint32_t c = 0; c < perBuffer; ++c) {
                        const std::uint32_t channel = format.interleaved ? c : b;
                        // Interleaved samples lie frame by frame: with two channels, channel 1 of
                        // frame 3 is at 3 * 2 + 1 = 7.
                        in[b][std::size_t(f) * perBuffer + c] =
                            input ? input(channel, frame + f) : 0.0f;
                    }
                }
                inViews.push_back({perBuffer, std::uint32_t(in[b].size() * 4), in[b].data()});
            }
            for (std::uint32_t b = 0; b < out.size(); ++b) {
                // The fill lies outside the usual range of -1 to 1, so samples the block leaves
                // unwritten stand out in output().
                out[b].assign(std::size_t(format.outputFrames) * (b < buffers ? perBuffer : 1),
                              -9.0f);
                outViews.push_back(
                    {b < buffers ? perBuffer : 1, std::uint32_t(out[b].size() * 4), out[b].data()});
            }
            block({std::uint32_t(inViews.size()), inViews.data()},
                  {std::uint32_t(outViews.size()), outViews.data()});
            // Advances by input frames even when the output has a different length.
            frame += format.inputFrames;
            {
                std::lock_guard outputLock(outputMutex_);
                for (std::uint32_t b = 0; b < out.size(); ++b) {
                    const std::uint32_t stride = b < buffers ? perBuffer : 1;
                    for (std::size_t i = 0; i < out[b].size(); ++i) {
                        // Interleaved samples are dealt out by position: with a stride of 2, index
                        // 5 belongs to channel 1. Without interleaving the buffer's number is the
                        // channel, so after two channels the first extra buffer is stored under 2.
                        const std::uint32_t channel =
                            b < buffers ? (format.interleaved ? std::uint32_t(i % stride) : b) : b;
                        output_[channel].push_back(out[b][i]);
                    }
                }
                ++callbacks_;
            }
            {
                std::lock_guard threadLock(thread->mutex);
                // Counted only after the output is stored, so once runIO returns true for a
                // running proc, output() and callbacks() include its cycles.
                ++thread->done;
            }
            thread->wake.notify_all();
        }
    });
    runningChangedLocked(before);
    return HalStatuses::ok;
}

// The proc stays registered and can be started again; stopping one that is not running succeeds.
// On return a callback that was under way has finished, since the thread has been joined.
HalStatus FakeHal::deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
    std::shared_ptr<IOThread> thread;
    {
        std::lock_guard lock(mutex_);
        if (auto failure = failureLocked(device, 0, Op::stop)) return *failure;
        auto it = ioProcs_.find(proc);
        if (it == ioProcs_.end() || it->second.device != device) return HalStatuses::badObject;
        const auto before = runningSnapshotLocked();
        // Moving leaves the entry's pointer null, which is what runningLocked takes as stopped in
        // the comparison that follows.
        thread = std::move(it->second.thread);
        runningChangedLocked(before);
    }
    if (thread) stopThread(thread);
    return HalStatuses::ok;
}

// The caller must not hold mutex_, and must not be the IO thread itself, which cannot join itself.
void FakeHal::stopThread(std::shared_ptr<IOThread> thread) {
    {
        // Set under the mutex, or the thread could miss the wake-up between testing its condition
        // and going to sleep.
        std::lock_guard lock(thread->mutex);
        thread->stopping = true;
    }
    thread->wake.notify_all();
    if (thread->thread.joinable()) thread->thread.join();
}

// A device runs when marked as used from outside, or when a started proc belongs to an aggregate
// whose main sub-device has its UID. Without a UID only the outside mark counts.
bool FakeHal::runningLocked(AudioObjectID device) const {
    if (auto it = externallyRunning_.find(device); it != externallyRunning_.end() && it->second)
        return true;
    auto d = devices_.find(device);
    if (d == devices_.end() || !d->second.uid) return false;
    for (const auto& [id, proc] : ioProcs_) {
        if (!proc.thread) continue;
        auto aggregate = aggregates_.find(proc.device);
        if (aggregate != aggregates_.end() && aggregate->second.mainSubDevice == *d->second.uid)
            return true;
    }
    return false;
}

// Taken before a change and handed to runningChangedLocked after it, all under one hold of mutex_.
std::map<AudioObjectID, bool> FakeHal::runningSnapshotLocked() const {
    std::map<AudioObjectID, bool> running;
    for (const auto& [id, device] : devices_)
        running[id] = runningLocked(id);
    return running;
}

// Notifies for each device whose state differs from the snapshot. When two started procs share a
// device, stopping the first changes nothing and is silent; stopping the second notifies.
void FakeHal::runningChangedLocked(const std::map<AudioObjectID, bool>& before) {
    for (const auto& [id, device] : devices_) {
        auto was = before.find(id);
        const bool now = runningLocked(id);
        if (was == before.end() || was->second != now)
            notifyLocked(id, AudioSelectors::deviceIsRunningSomewhere);
    }
}
