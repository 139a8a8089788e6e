#include "audio/DeviceAudio.h"
#include "base/Clock.h"
#include "pipewire/PipeWireHal.h"

#include <QCoreApplication>

#include <cstdio>

#include <unistd.h>

// Mutes the default output and records it as a rate switch does, waits until the device shows
// the mute, says so and then waits to be killed: what a crash in the middle of a switch leaves.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const DeviceAudio audio(std::make_shared<PipeWireHal>());
    const auto token = audio.muteDefaultOutput();
    if (!token) {
        std::puts("no mute");
        return 1;
    }
    audio.armPendingMuteRestore(*token);
    for (int i = 0; i < 500 && !audio.verifyMuted(*token); ++i)
        Clock::sleep(0.01);
    std::printf("armed %s\n", DeviceAudio::muteMethodName(*token).toUtf8().constData());
    std::fflush(stdout);
    for (;;)
        ::pause();
}
