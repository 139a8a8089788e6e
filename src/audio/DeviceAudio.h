#pragma once

#include "audio/IDeviceAudio.h"
#include "platform/AudioHal.h"

#include <QString>

#include <array>
#include <optional>
#include <vector>

// The default output device: its nominal rate, the standard rates it offers, its identity, and
// the mute a rate switch holds around the switch, with the record that lets the next launch undo
// a mute that a crash left behind. Every operation but the two of the interface is static and
// keeps nothing between calls; all go to the installed AudioHal.
class DeviceAudio final : public IDeviceAudio {
public:
    DeviceAudio() = default;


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

    static std::optional<AudioObjectID> defaultOutputDevice();
    // 0 when the read fails.
    static double nominalRate(AudioObjectID device);
    // Whether the write was accepted; the device may take a moment to follow.
    static bool setNominalRate(AudioObjectID device, double rate);
    // The standard rates the device offers, in table order.
    static std::vector<int> availableRates(AudioObjectID device);

    // The rate in kHz as a bare number ("44.1", "96"); "" for a rate of 0 or less, or one that
    // is not a number.
    static QString formatRate(double hz);
    // Whole Hz, halves away from zero; 0 for a rate that is not a number or beyond 64 bits.
    static qint64 formatRateHz(double hz);

    static std::optional<QString> deviceUID(AudioObjectID device);
    // "未知设备" when the name cannot be read or is empty.
    static QString deviceName(AudioObjectID device);
    static std::optional<AudioObjectID> deviceForUID(const QString& uid);

    // Mutes through the equaliser chain when one runs, else through the device's mute, else its
    // volume; nothing when none of them works.
    static std::optional<MuteToken> muteDefaultOutput();
    // Whether the undoing write was accepted.
    static bool unmute(const MuteToken& token);
    static bool verifyMuted(const MuteToken& token);
    static QString muteMethodName(const MuteToken& token);
    static QString muteTargetName(const MuteToken& token);

    // The record under "rateDancePendingMute" that the next launch works through when a device
    // mute was never undone.
    static void armPendingMuteRestore(const MuteToken& token);
    static void disarmPendingMuteRestore();
};
