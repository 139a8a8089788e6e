#include "pipewire/AudioHal.h"

#include "pipewire/PipeWireHal.h"

#include <QByteArray>

#include <mutex>

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<AudioHal> hal;
};

// Never destroyed: the backend's thread and the queues' listeners may outlive static destruction.
Installed& installed() {
    static auto* state = new Installed;
    return *state;
}

std::shared_ptr<AudioHal> backend() {
    static auto* hal = new std::shared_ptr<AudioHal>(std::make_shared<PipeWireHal>());
    return *hal;
}

} // namespace

HalStatus AudioHal::getText(AudioObjectID object, const AudioPropertyAddress& address,
                            QString& text) {
    std::uint32_t size = 0;
    HalStatus status = getPropertyDataSize(object, address, size);
    if (status != HalStatuses::ok) return status;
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

AudioHal& AudioHal::current() {
    return *currentShared();
}

std::shared_ptr<AudioHal> AudioHal::currentShared() {
    {
        Installed& state = installed();
        std::lock_guard lock(state.mutex);
        if (state.hal) return state.hal;
    }
    return backend();
}

void AudioHal::install(std::shared_ptr<AudioHal> hal) {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    state.hal = std::move(hal);
}
