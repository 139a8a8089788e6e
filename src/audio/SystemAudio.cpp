/*
 * Ties the audio layer to PipeWire, for creation and release alike.
 */
#include "audio/SystemAudio.h"

#include "pipewire/PipeWireHal.h"

std::shared_ptr<AudioHal> makeSystemAudioHal() {
    return std::make_shared<PipeWireHal>();
}

void releaseSystemAudio() {
    PipeWireHal::releaseAllStreams();
}
