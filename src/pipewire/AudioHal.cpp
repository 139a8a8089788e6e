/*
 * Supplies the parts of AudioHal that need no backend: a text read built on the two virtual
 * property calls, and refusals for the process tap, aggregate device and IO proc calls. A backend
 * that has such a chain overrides these; a refusal leaves its output argument untouched.
 */
#include "pipewire/AudioHal.h"

#include <QByteArray>

HalStatus AudioHal::getText(AudioObjectID object, const AudioPropertyAddress& address,
                            QString& text) {
    std::uint32_t size = 0;
    HalStatus status = getPropertyDataSize(object, address, size);
    if (status != HalStatuses::ok) return status;
    // The value may change between the two calls, so the buffer is cut to what the second one
    // wrote: 12 bytes announced and 9 written give a 9-byte text. On failure `text` keeps its old
    // value.
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    status = getPropertyData(object, address, size, bytes.data());
    if (status != HalStatuses::ok) return status;
    bytes.truncate(qsizetype(size));
    text = QString::fromUtf8(bytes);
    return HalStatuses::ok;
}

HalStatus AudioHal::createProcessTap(const ProcessTapDescription&, AudioObjectID&) {
    return HalStatuses::unsupportedOperation;
}

HalStatus AudioHal::destroyProcessTap(AudioObjectID) {
    return HalStatuses::unsupportedOperation;
}

HalStatus AudioHal::createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID&) {
    return HalStatuses::unsupportedOperation;
}

HalStatus AudioHal::destroyAggregateDevice(AudioObjectID) {
    return HalStatuses::unsupportedOperation;
}

HalStatus AudioHal::createIOProcID(AudioObjectID, AudioDeviceIOBlock, AudioDeviceIOProcID&) {
    return HalStatuses::unsupportedOperation;
}

HalStatus AudioHal::destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) {
    return HalStatuses::unsupportedOperation;
}

HalStatus AudioHal::deviceStart(AudioObjectID, AudioDeviceIOProcID) {
    return HalStatuses::unsupportedOperation;
}

HalStatus AudioHal::deviceStop(AudioObjectID, AudioDeviceIOProcID) {
    return HalStatuses::unsupportedOperation;
}
