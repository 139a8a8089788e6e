/*
 * Reads and changes output devices through the AudioHal it is given: sample rates, names and a
 * temporary mute that can be undone. The default output is looked up afresh on each call, so a
 * change of device is seen by the next one. muteDefaultOutput picks a means of muting and returns
 * a token naming it; unmute, verifyMuted and the naming methods switch on that token's kind. For
 * mutes that change a device, armPendingMuteRestore saves the token's content in UserDefaults, and
 * restorePendingMuteIfNeeded works from that record at a later launch. A property that cannot be
 * read becomes 0, an empty result or a placeholder name.
 */
#include "audio/DeviceAudio.h"

#include "base/Clock.h"
#include "base/JsonFields.h"
#include "base/UserDefaults.h"
#include "core/Log.h"

#include <QJsonObject>

#include <cmath>

namespace {

const AudioPropertyAddress defaultOutputAddress{AudioSelectors::defaultOutputDevice};
const AudioPropertyAddress devicesAddress{AudioSelectors::devices};
const AudioPropertyAddress rateAddress{AudioSelectors::nominalSampleRate};
const AudioPropertyAddress ratesAddress{AudioSelectors::availableNominalSampleRates};
const AudioPropertyAddress uidAddress{AudioSelectors::deviceUID};
const AudioPropertyAddress nameAddress{AudioSelectors::name};
// Mute and volume are addressed on the output scope, so the writes below act on a device's
// playback side.
const AudioPropertyAddress muteAddress{AudioSelectors::mute, AudioScopes::output};
const AudioPropertyAddress volumeAddress{AudioSelectors::volumeScalar, AudioScopes::output};

const QString unknownDevice = QStringLiteral("未知设备");
// Seven days: an older record is given up.
constexpr double pendingMuteMaxAge = 604800;
constexpr qint64 pendingMuteMaxTries = 5;

// A failed read and an empty text both give nothing. Callers thus need one fallback, and an empty
// UID can never match in deviceForUID.
std::optional<QString> textProperty(AudioHal& hal, AudioObjectID object, std::uint32_t selector) {
    QString text;
    if (hal.getText(object, {selector}, text) != HalStatuses::ok) return {};
    if (text.isEmpty()) return {};
    return text;
}

QString pendingKey() {
    return QString::fromLatin1(DeviceAudio::pendingMuteKey);
}

} // namespace

DeviceAudio::DeviceAudio(std::shared_ptr<AudioHal> hal, DigitalMuteChain::Source muteChain)
    : hal_(std::move(hal)), muteChain_(std::move(muteChain)) {}

// The source is asked on every call and its answer not kept, so the chain may appear or go away
// between a mute and its unmute. Null when no source was given.
std::shared_ptr<DigitalMuteChain> DeviceAudio::muteChain() const {
    return muteChain_ ? muteChain_() : nullptr;
}

// 0 stands for no device or an unreadable rate; formatRate turns it into an empty string.
double DeviceAudio::currentRate() {
    const auto device = defaultOutputDevice();
    return device ? nominalRate(*device) : 0;
}

std::optional<AudioObjectID> DeviceAudio::defaultOutputDevice() const {
    AudioObjectID device = AudioObjects::none;
    if (hal_->get(AudioObjects::system, defaultOutputAddress, device) != HalStatuses::ok) return {};
    // The HAL can answer ok and still name no device; both cases end as an empty optional.
    if (device == AudioObjects::none) return {};
    return device;
}

double DeviceAudio::nominalRate(AudioObjectID device) const {
    double rate = 0;
    return hal_->get(device, rateAddress, rate) == HalStatuses::ok ? rate : 0;
}

bool DeviceAudio::setNominalRate(AudioObjectID device, double rate) const {
    return hal_->set(device, rateAddress, rate) == HalStatuses::ok;
}

// Offers those of standardRates that fall within a range the device reports, in the order of
// standardRates. A range is two doubles, 16 bytes: a reported size of 40 gives two ranges, four
// doubles, and asks for 32 bytes.
std::vector<int> DeviceAudio::availableRates(AudioObjectID device) const {
    AudioHal& hal = *hal_;
    std::uint32_t size = 0;
    if (hal.getPropertyDataSize(device, ratesAddress, size) != HalStatuses::ok || size < 16)
        return {};
    // Whole ranges only: a minimum and a maximum.
    std::vector<double> bounds(std::size_t(size / 16) * 2);
    std::uint32_t ioSize = std::uint32_t(bounds.size() * sizeof(double));
    if (hal.getPropertyData(device, ratesAddress, ioSize, bounds.data()) != HalStatuses::ok)
        return {};
    // Counted again from the size the read handed back, so that entries it did not fill are not
    // taken for ranges.
    const std::size_t ranges = ioSize / 16;
    std::vector<int> offered;
    for (int rate : standardRates) {
        for (std::size_t i = 0; i < ranges; ++i) {
            // Both ends count, so a fixed rate given as 44100 to 44100 matches. Leaving the loop
            // at the first match keeps a rate covered by two overlapping ranges from being listed
            // twice.
            if (bounds[2 * i] <= rate && rate <= bounds[2 * i + 1]) {
                offered.push_back(rate);
                break;
            }
        }
    }
    return offered;
}

QString DeviceAudio::formatRate(double hz) {
    if (!std::isfinite(hz) || hz <= 0) return QString();
    // Rounding first lets a slightly inexact reading find its usual label: 44099.7 becomes 44100
    // and shows as "44.1".
    switch (formatRateHz(hz)) {
    case 44100:
        return QStringLiteral("44.1");
    case 48000:
        return QStringLiteral("48");
    case 88200:
        return QStringLiteral("88.2");
    case 96000:
        return QStringLiteral("96");
    case 176400:
        return QStringLiteral("176.4");
    case 192000:
        return QStringLiteral("192");
    }
    // Other rates from the rate as read, not rounded first.
    const double khz = hz / 1000.0;
    // 32000 gives 32 and shows as "32"; 352800 gives 352.8 and shows as "352.8". A reading of
    // 32000.4 is not whole in kHz and shows as "32.0".
    if (khz == std::floor(khz)) return QString::asprintf("%.0f", khz);
    return QString::asprintf("%.1f", khz);
}

// Rounds to whole hertz, halves away from zero: 44100.5 becomes 44101. NaN, infinities and values
// beyond qint64 give 0, since converting them would be undefined.
qint64 DeviceAudio::formatRateHz(double hz) {
    const double rounded = std::round(hz);
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(rounded) || rounded >= 9223372036854775808.0 ||
        rounded < -9223372036854775808.0)
        return 0;
    return qint64(rounded);
}

std::optional<QString> DeviceAudio::deviceUID(AudioObjectID device) const {
    return textProperty(*hal_, device, AudioSelectors::deviceUID);
}

QString DeviceAudio::deviceName(AudioObjectID device) const {
    return textProperty(*hal_, device, AudioSelectors::name).value_or(unknownDevice);
}

// Finds a device's current id from its UID by asking each listed device in turn. Devices whose UID
// cannot be read are passed over.
std::optional<AudioObjectID> DeviceAudio::deviceForUID(const QString& uid) const {
    AudioHal& hal = *hal_;
    std::uint32_t size = 0;
    if (hal.getPropertyDataSize(AudioObjects::system, devicesAddress, size) != HalStatuses::ok ||
        size == 0)
        return {};
    std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
    std::uint32_t ioSize = std::uint32_t(devices.size() * sizeof(AudioObjectID));
    if (hal.getPropertyData(AudioObjects::system, devicesAddress, ioSize, devices.data()) !=
        HalStatuses::ok)
        return {};
    // The list may have shrunk since its size was asked; only the ids really delivered are kept.
    devices.resize(ioSize / sizeof(AudioObjectID));
    for (AudioObjectID device : devices) {
        const auto found = deviceUID(device);
        if (found && *found == uid) return device;
    }
    return {};
}

// Tries the gentlest means first. An active chain is muted digitally and no device property is
// touched; otherwise the mute property is used, and the volume only when that property is absent
// or cannot be set. An empty result means that no means worked.
std::optional<DeviceAudio::MuteToken> DeviceAudio::muteDefaultOutput() const {
    if (const auto chain = muteChain(); chain && chain->isChainActive()) {
        chain->setDigitalMute(true);
        return MuteToken::digitalChain();
    }
    const auto device = defaultOutputDevice();
    if (!device) return {};
    AudioHal& hal = *hal_;
    if (hal.hasProperty(*device, muteAddress)) {
        std::uint32_t muted = 0;
        // A device found muted gets its own token, so that unmute will not lift a mute that was
        // there before.
        if (hal.get(*device, muteAddress, muted) == HalStatuses::ok && muted == 1)
            return MuteToken::alreadyMuted();
        if (hal.set(*device, muteAddress, std::uint32_t(1)) == HalStatuses::ok)
            return MuteToken::propertyMute(*device);
    }
    if (hal.hasProperty(*device, volumeAddress)) {
        float volume = 0;
        // The volume is set to zero only after it was read, because the token must carry the level
        // to return to: 0.6 read here is what unmute writes back.
        if (hal.get(*device, volumeAddress, volume) == HalStatuses::ok &&
            hal.set(*device, volumeAddress, 0.0f) == HalStatuses::ok)
            return MuteToken::volumeScalar(*device, volume);
    }
    return {};
}

// Works on the device in the token, not the current default output, so a switch of output in
// between does not send the restore to the wrong device.
bool DeviceAudio::unmute(const MuteToken& token) const {
    switch (token.kind) {
    case MuteToken::Kind::propertyMute:
        return hal_->set(token.device, muteAddress, std::uint32_t(0)) == HalStatuses::ok;
    case MuteToken::Kind::volumeScalar:
        return hal_->set(token.device, volumeAddress, token.original) == HalStatuses::ok;
    case MuteToken::Kind::alreadyMuted:
        // The user's own mute stays.
        return true;
    case MuteToken::Kind::digitalChain:
        // With the chain gone there is nothing left to unmute, which counts as success.
        if (const auto chain = muteChain()) chain->setDigitalMute(false);
        return true;
    }
    return false;
}

bool DeviceAudio::verifyMuted(const MuteToken& token) const {
    switch (token.kind) {
    case MuteToken::Kind::propertyMute: {
        std::uint32_t muted = 0;
        return hal_->get(token.device, muteAddress, muted) == HalStatuses::ok && muted == 1;
    }
    case MuteToken::Kind::volumeScalar: {
        float volume = 1;
        // A small tolerance, as a device may not report exactly zero: 0.0005 passes, 0.01 does
        // not.
        return hal_->get(token.device, volumeAddress, volume) == HalStatuses::ok &&
               volume <= 0.001f;
    }
    case MuteToken::Kind::alreadyMuted:
        return true;
    case MuteToken::Kind::digitalChain: {
        const auto chain = muteChain();
        if (!chain || !chain->isChainActive()) return false;
        const auto device = defaultOutputDevice();
        // The chain silences only what it plays to its bound device. Once the default output is
        // another device, the mute no longer covers it.
        return device && *device == chain->boundOutputDeviceID();
    }
    }
    return false;
}

QString DeviceAudio::muteMethodName(const MuteToken& token) {
    switch (token.kind) {
    case MuteToken::Kind::propertyMute:
        return QStringLiteral("设备静音属性");
    case MuteToken::Kind::volumeScalar:
        return QStringLiteral("设备音量置零");
    case MuteToken::Kind::alreadyMuted:
        return QStringLiteral("设备本已静音");
    case MuteToken::Kind::digitalChain:
        return QStringLiteral("链内数字静音");
    }
    return QString();
}

QString DeviceAudio::muteTargetName(const MuteToken& token) const {
    switch (token.kind) {
    case MuteToken::Kind::propertyMute:
    case MuteToken::Kind::volumeScalar:
        return deviceName(token.device);
    case MuteToken::Kind::alreadyMuted:
    case MuteToken::Kind::digitalChain:
        break;
    }
    // These two kinds are named after the default output at the time of the call, which may differ
    // from the one at the time of muting.
    const auto device = defaultOutputDevice();
    return device ? deviceName(*device) : unknownDevice;
}

void DeviceAudio::armPendingMuteRestore(const MuteToken& token) const {
    QJsonObject record;
    switch (token.kind) {
    case MuteToken::Kind::propertyMute:
        record.insert(QStringLiteral("kind"), QStringLiteral("mute"));
        break;
    case MuteToken::Kind::volumeScalar:
        record.insert(QStringLiteral("kind"), QStringLiteral("volume"));
        record.insert(QStringLiteral("v"), double(token.original));
        break;
    case MuteToken::Kind::alreadyMuted:
    case MuteToken::Kind::digitalChain:
        // Nothing of the device was changed: nothing to undo after a crash.
        return;
    }
    record.insert(QStringLiteral("armedAt"), Clock::now());
    record.insert(QStringLiteral("tries"), 0);
    // Without a readable UID the entry is left out, and the restore then falls back to the default
    // output.
    if (const auto uid = deviceUID(token.device)) record.insert(QStringLiteral("uid"), *uid);
    record.insert(QStringLiteral("name"), deviceName(token.device));
    UserDefaults::standard().setDictionary(pendingKey(), record);
    // The record is what a crash leaves to undo the mute with: on the disk before the mute.
    UserDefaults::standard().synchronize();
}

void DeviceAudio::disarmPendingMuteRestore() {
    UserDefaults::standard().remove(pendingKey());
}

// The record is removed when the restore is written or given up, and kept for another launch
// otherwise.
void DeviceAudio::restorePendingMuteIfNeeded() {
    UserDefaults& defaults = UserDefaults::standard();
    const QJsonValue stored = defaults.value(pendingKey());
    if (!stored.isObject()) return;
    QJsonObject record = stored.toObject();

    const double now = Clock::now();
    const qint64 tries = JsonFields::integer(record.value(QStringLiteral("tries"))).value_or(0);
    const QJsonValue armedValue = record.value(QStringLiteral("armedAt"));
    // A record without a time counts as armed now; the time is stored below, so its age runs from
    // this launch.
    const double armedAt = armedValue.isDouble() ? armedValue.toDouble() : now;
    // Stored counts 0 to 4 still allow an attempt, so the fifth is the last and the next launch
    // drops the record. An age of exactly 604800 seconds is still tried.
    if (tries >= pendingMuteMaxTries || now - armedAt > pendingMuteMaxAge) {
        defaults.remove(pendingKey());
        Log::info(
            QStringLiteral("[码率] 上次检测中途退出的补还原已试 %1 次或超 7 天，放弃补还、清除标记")
                .arg(tries));
        return;
    }

    // One attempt per launch, counted before the device is touched: a launch that dies in the
    // attempt still counts.
    record.insert(QStringLiteral("tries"), tries + 1);
    if (!record.contains(QStringLiteral("armedAt"))) record.insert(QStringLiteral("armedAt"), now);
    defaults.setDictionary(pendingKey(), record);
    defaults.synchronize();

    std::optional<AudioObjectID> device;
    const QJsonValue uid = record.value(QStringLiteral("uid"));
    if (uid.isString()) {
        // A known UID that is not present ends the attempt, with no fallback to the default
        // output, whose mute or volume was never changed. The attempt has been counted all the
        // same.
        device = deviceForUID(uid.toString());
        if (!device) {
            const QJsonValue name = record.value(QStringLiteral("name"));
            Log::info(QStringLiteral("[码率] "
                                     "上次检测中途退出：原静音设备已不在位（%"
                                     "1），当前设备未被动过、不做还原，标记保留待下次启动再试")
                          .arg(name.isString() ? name.toString() : unknownDevice));
            return;
        }
    } else {
        device = defaultOutputDevice();
        if (!device) return;
    }

    const QJsonValue volume = record.value(QStringLiteral("v"));
    bool written;
    // A volume record needs its level: with "v" at 0.35, 0.35 is written. Any other record clears
    // the mute property.
    if (record.value(QStringLiteral("kind")) == QStringLiteral("volume") && volume.isDouble())
        written = hal_->set(*device, volumeAddress, float(volume.toDouble())) == HalStatuses::ok;
    else
        written = hal_->set(*device, muteAddress, std::uint32_t(0)) == HalStatuses::ok;

    const QString name = deviceName(*device);
    if (written) {
        defaults.remove(pendingKey());
        Log::info(
            QStringLiteral("[码率] 上次检测中途退出，已补还原输出静音/音量（设备：%1）").arg(name));
    } else {
        Log::info(QStringLiteral(
                      "[码率] 上次检测中途退出：补还原写入失败（设备：%1），标记保留待下次启动再试")
                      .arg(name));
    }
}
