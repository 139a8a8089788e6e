/*
 * Simulates an audio hardware layer in memory: devices with properties, a default device,
 * listeners and failures on demand. A property call first consults failureLocked, then
 * valueLocked, which decides whether the property exists and produces its bytes. Writes are
 * checked against that value, logged, applied and announced through notifyLocked. One mutex guards
 * the whole state; the methods ending in Locked expect it to be held. Test setters change the same
 * devices directly, and some of them announce the change too.
 */
#include "FakeHal.h"

#include "platform/Clock.h"
#include "platform/Dispatch.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

namespace {

// Copies the value's memory as it stands, in the machine's byte order, which is the form in which
// getPropertyData hands it out.
template <class T> QByteArray bytesOf(const T& value) {
    return QByteArray(reinterpret_cast<const char*>(&value), sizeof(T));
}

// True for values of one fixed size. The four selectors listed here give lists or text of varying
// length, which getPropertyData may cut short.
bool scalar(std::uint32_t selector) {
    return selector != AudioSelectors::devices &&
           selector != AudioSelectors::availableNominalSampleRates &&
           selector != AudioSelectors::deviceUID && selector != AudioSelectors::name;
}

// Reads the selector as four characters, highest byte first: 0x61626364 becomes "abcd". The
// closing 0 ends the string for fromLatin1.
QString selectorText(std::uint32_t selector) {
    const char code[] = {char(selector >> 24), char(selector >> 16), char(selector >> 8),
                         char(selector), 0};
    return QString::fromLatin1(code);
}

} // namespace

FakeHal::Device FakeHal::device(const QString& uid, const QString& name,
                                const std::vector<int>& rates, double rate) {
    Device d;
    d.uid = uid;
    d.name = name;
    d.rate = rate;
    // Each rate becomes a range with equal ends, so 44100 is offered as 44100 to 44100.
    for (int r : rates)
        d.ranges.emplace_back(r, r);
    // Setting both gives the device a mute switch and a volume control; resetting either optional
    // makes that property unknown.
    d.mute = 0;
    d.volume = 1.0f;
    return d;
}

AudioObjectID FakeHal::addDevice(const Device& device) {
    std::lock_guard lock(mutex_);
    // Ids count upwards, so a device added after a removal does not take over the old id.
    const AudioObjectID id = nextId_++;
    devices_[id] = device;
    notifyLocked(AudioObjects::system, AudioSelectors::devices);
    return id;
}

void FakeHal::removeDevice(AudioObjectID id) {
    std::lock_guard lock(mutex_);
    // The default device is left alone and may still name the removed id until setDefaultDevice is
    // called. Listeners of the device stay registered too.
    devices_.erase(id);
    notifyLocked(AudioObjects::system, AudioSelectors::devices);
}

void FakeHal::setDefaultDevice(AudioObjectID id) {
    std::lock_guard lock(mutex_);
    if (defaultDevice_ == id) return;
    defaultDevice_ = id;
    notifyLocked(AudioObjects::system, AudioSelectors::defaultOutputDevice);
}

void FakeHal::setRate(AudioObjectID id, double rate) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    // Setting the rate that is already there tells no listener. An unknown id is ignored, which
    // also covers a delayed change whose device has since been removed.
    if (it == devices_.end() || it->second.rate == rate) return;
    it->second.rate = rate;
    notifyLocked(id, AudioSelectors::nominalSampleRate);
}

void FakeHal::setMute(AudioObjectID id, std::optional<std::uint32_t> mute) {
    std::lock_guard lock(mutex_);
    // Changes the value without telling listeners, unlike a write through setPropertyData. An
    // empty optional removes the property.
    if (auto it = devices_.find(id); it != devices_.end()) it->second.mute = mute;
}

void FakeHal::setVolume(AudioObjectID id, std::optional<float> volume) {
    std::lock_guard lock(mutex_);
    if (auto it = devices_.find(id); it != devices_.end()) it->second.volume = volume;
}

void FakeHal::setRateLatency(AudioObjectID id, double seconds) {
    std::lock_guard lock(mutex_);
    if (auto it = devices_.find(id); it != devices_.end()) it->second.rateLatency = seconds;
}

double FakeHal::rate(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    return it == devices_.end() ? 0 : it->second.rate;
}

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

std::optional<HalStatus> FakeHal::failureLocked(AudioObjectID object, std::uint32_t selector,
                                                Op op) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        // Operation and selector must match exactly, while AudioObjects::none as the object
        // matches any object. The first matching entry in the order added wins.
        if (it->op != op || it->selector != selector) continue;
        if (it->object != AudioObjects::none && it->object != object) continue;
        // Saved before the erase, which invalidates the iterator. With times 2, two calls fail and
        // the third goes through; a count that is not positive lasts until clearFailures.
        const HalStatus status = it->status;
        if (it->times > 0 && --it->times == 0) failures_.erase(it);
        return status;
    }
    return std::nullopt;
}

HalStatus FakeHal::valueLocked(AudioObjectID object, const AudioPropertyAddress& address,
                               QByteArray& value) const {
    // Only element 0 exists, on the system object and on devices alike.
    if (address.element != 0) return HalStatuses::unknownProperty;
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
    // Mute and volume exist in the output scope alone, and the other device properties only
    // outside it. Asking for the rate in the output scope therefore gives unknownProperty.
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
    switch (address.selector) {
    case AudioSelectors::nominalSampleRate:
        value = bytesOf(d.rate);
        return HalStatuses::ok;
    case AudioSelectors::availableNominalSampleRates:
        // Raw bytes replace the range list as they are, so a test can supply a size that is no
        // whole number of ranges.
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

void FakeHal::notifyLocked(AudioObjectID object, std::uint32_t selector) {
    for (const Listener& l : listeners_) {
        // Scope and element are not compared; the listener receives the address it registered
        // with.
        if (l.object != object || l.address.selector != selector) continue;
        // Queued, not called here, because mutex_ is held and a listener may well call back into
        // this object. The block is copied, so a notification already queued still runs after its
        // listener is removed.
        l.queue->async([block = l.block, address = l.address] { (*block)({address}); });
    }
}

bool FakeHal::hasProperty(AudioObjectID object, const AudioPropertyAddress& address) {
    std::lock_guard lock(mutex_);
    // A scripted failure shows up as "no such property", since there is no status to return, and
    // it uses up one of the failure's times.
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
    // On failure the caller's size is left untouched.
    if (status == HalStatuses::ok) size = std::uint32_t(value.size());
    return status;
}

HalStatus FakeHal::getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                   std::uint32_t& ioSize, void* data) {
    std::lock_guard lock(mutex_);
    if (auto failure = failureLocked(object, address.selector, Op::get)) return *failure;
    QByteArray value;
    const HalStatus status = valueLocked(object, address, value);
    if (status != HalStatuses::ok) return status;
    // A fixed-size value must fit whole. Lists and text are cut instead: an 11-byte name read into
    // 8 bytes gives its first 8 bytes and sets ioSize to 8.
    if (ioSize < std::uint32_t(value.size()) && scalar(address.selector))
        return HalStatuses::badPropertySize;
    ioSize = std::min(ioSize, std::uint32_t(value.size()));
    if (ioSize > 0) std::memcpy(data, value.constData(), ioSize);
    return HalStatuses::ok;
}

HalStatus FakeHal::setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                   std::uint32_t size, const void* data) {
    std::lock_guard lock(mutex_);
    if (auto failure = failureLocked(object, address.selector, Op::set)) return *failure;
    QByteArray current;
    // Fetches the current value to learn that the property exists and how large it is. Failures
    // scripted for Op::get do not count here.
    const HalStatus status = valueLocked(object, address, current);
    if (status != HalStatuses::ok) return status;
    if (object == AudioObjects::system || address.selector == AudioSelectors::deviceUID ||
        address.selector == AudioSelectors::name ||
        address.selector == AudioSelectors::availableNominalSampleRates)
        return HalStatuses::illegalOperation;
    if (size != std::uint32_t(current.size())) return HalStatuses::badPropertySize;
    // Does not create a device by accident: valueLocked found this id and the system object was
    // turned away above.
    Device& d = devices_[object];
    const QString label = selectorText(address.selector) + u' ' + QString::number(object) + u'=';
    if (address.selector == AudioSelectors::nominalSampleRate) {
        double hz = 0;
        std::memcpy(&hz, data, sizeof hz);
        // Logged before the latency is looked at, so a write that never takes effect is listed
        // too. Writes refused above are not.
        writes_.append(label + QString::number(hz));
        // A negative latency accepts the write and leaves the rate unchanged, like a device that
        // ignores it.
        if (d.rateLatency < 0) return HalStatuses::ok;
        if (d.rateLatency == 0) {
            if (d.rate != hz) {
                d.rate = hz;
                notifyLocked(object, address.selector);
            }
            return HalStatuses::ok;
        }
        // The pending change does not keep this object alive and does nothing once it is gone. It
        // needs an object owned by a shared_ptr; otherwise lock() gives null and the rate stays.
        std::weak_ptr<FakeHal> weak = weak_from_this();
        TimeSource::current().schedule(d.rateLatency, [weak, object, hz] {
            // setRate takes mutex_ itself, so this must run after the current call has returned,
            // not within schedule.
            if (auto self = weak.lock()) self->setRate(object, hz);
        });
        return HalStatuses::ok;
    }
    // The checks above leave just mute and volume at this point, so the else branch is the volume.
    if (address.selector == AudioSelectors::mute) {
        std::uint32_t flag = 0;
        std::memcpy(&flag, data, sizeof flag);
        writes_.append(label + QString::number(flag));
        d.mute = flag;
    } else {
        float volume = 0;
        std::memcpy(&volume, data, sizeof volume);
        // QString::number keeps six significant digits, so a float of 0.1 widened to double is
        // logged as "0.1".
        writes_.append(label + QString::number(double(volume)));
        d.volume = volume;
    }
    // Sent even when the value is the same as before, unlike a rate write.
    notifyLocked(object, address.selector);
    return HalStatuses::ok;
}

HalStatus FakeHal::addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                       SerialQueue& queue, const AudioListener& listener) {
    std::lock_guard lock(mutex_);
    if (auto failure = failureLocked(object, address.selector, Op::addListener)) return *failure;
    if (object != AudioObjects::system && !devices_.count(object)) return HalStatuses::badObject;
    // The queue is kept as a plain pointer and must outlive the registration. Adding the same
    // listener twice stores two entries, and both are notified.
    listeners_.push_back({object, address, &queue, listener});
    return HalStatuses::ok;
}

HalStatus FakeHal::removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                          SerialQueue& queue, const AudioListener& listener) {
    std::lock_guard lock(mutex_);
    // Object, address, queue and block must all equal those given on adding; one entry is removed
    // per call. Devices are not consulted, so a listener can be removed after its device is gone.
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return l.object == object && l.address == address && l.queue == &queue &&
               l.block == listener;
    });
    if (it == listeners_.end()) return HalStatuses::illegalOperation;
    listeners_.erase(it);
    return HalStatuses::ok;
}
