#pragma once

#include "audio/DigitalMuteChain.h"
#include "audio/IDeviceAudio.h"
#include "pipewire/AudioHal.h"

#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

// The default output device: its nominal rate, the standard rates it offers, its identity, and
// the mute a rate switch holds around the switch, with the record that lets the next launch undo
// a mute that a crash left behind. It keeps nothing between calls but the audio hardware it was
// made on, which every operation goes to.
class DeviceAudio final : public IDeviceAudio {
public:
    // `muteChain` gives the equaliser chain a mute goes through while it runs.
    explicit DeviceAudio(std::shared_ptr<AudioHal> hal, DigitalMuteChain::Source muteChain = {});
    AudioHal& hal() const { return *hal_; }
    const std::shared_ptr<AudioHal>& sharedHal() const { return hal_; }

    // How the output was muted, so that exactly that is undone.
    struct MuteToken {
        enum class Kind { propertyMute, volumeScalar, alreadyMuted, digitalChain };
        Kind kind = Kind::propertyMute;
        // propertyMute and volumeScalar.
        AudioObjectID device = AudioObjects::none;
        // volumeScalar: the volume it had.
        float original = 0;

        static MuteToken propertyMute(AudioObjectID device) {
            return {Kind::propertyMute, device, 0};
        }
        static MuteToken volumeScalar(AudioObjectID device, float original) {
            return {Kind::volumeScalar, device, original};
        }
        static MuteToken alreadyMuted() { return {Kind::alreadyMuted, AudioObjects::none, 0}; }
        static MuteToken digitalChain() { return {Kind::digitalChain, AudioObjects::none, 0}; }
        bool operator==(const MuteToken&) const = default;
    };

    static constexpr std::array<int, 6> standardRates = {44100, 48000,  88200,
                                                         96000, 176400, 192000};
    static constexpr const char* pendingMuteKey = "rateDancePendingMute";

    void restorePendingMuteIfNeeded() override;
    double currentRate() override;

    std::optional<AudioObjectID> defaultOutputDevice() const;
    // 0 when the read fails.
    double nominalRate(AudioObjectID device) const;
    // Whether the write was accepted; the device may take a moment to follow.
    bool setNominalRate(AudioObjectID device, double rate) const;
    // The standard rates the device offers, in table order.
    std::vector<int> availableRates(AudioObjectID device) const;

    // The rate in kHz as a bare number ("44.1", "96"); "" for a rate of 0 or less, or one that
    // is not a number.
    static QString formatRate(double hz);
    // Whole Hz, halves away from zero; 0 for a rate that is not a number or beyond 64 bits.
    static qint64 formatRateHz(double hz);

    std::optional<QString> deviceUID(AudioObjectID device) const;
    // "未知设备" when the name cannot be read or is empty.
    QString deviceName(AudioObjectID device) const;
    std::optional<AudioObjectID> deviceForUID(const QString& uid) const;

    // Mutes through the equaliser chain when one runs, else through the device's mute, else its
    // volume; nothing when none of them works.
    std::optional<MuteToken> muteDefaultOutput() const;
    // Whether the undoing write was accepted.
    bool unmute(const MuteToken& token) const;
    bool verifyMuted(const MuteToken& token) const;
    static QString muteMethodName(const MuteToken& token);
    QString muteTargetName(const MuteToken& token) const;

    // The record under "rateDancePendingMute" that the next launch works through when a device
    // mute was never undone.
    void armPendingMuteRestore(const MuteToken& token) const;
    static void disarmPendingMuteRestore();

private:
    std::shared_ptr<DigitalMuteChain> muteChain() const;

    std::shared_ptr<AudioHal> hal_;
    DigitalMuteChain::Source muteChain_;
};
