#pragma once

#include <memory>

class AudioHal;

// The user's real audio hardware, as the program and its benchmarks reach it: the audio folder
// decides which backend serves it, so nothing above it names one.
std::shared_ptr<AudioHal> makeSystemAudioHal();

// At quit: every stream the hardware's connections moved is given its former output back.
void releaseSystemAudio();
