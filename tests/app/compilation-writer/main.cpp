// Keeps adding albums to the compilation memory, printing each count once its save is on the
// disk, so that a test can kill it at any moment of a save.
#include "app/CompilationMemory.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    CompilationMemory memory;
    memory.loadCompilationMemoryIfNeeded();
    // A large memory, so that a save lasts long enough to be caught in the middle.
    for (int i = 0; i < 4000; ++i) {
        memory.albumPrefixStates.insert(
            QStringLiteral("com.example.player|filler%1").arg(i),
            {QStringLiteral("filler"), QStringLiteral("Filler Artist %1").arg(i)});
    }
    for (int n = 0;; ++n) {
        TrackInfo track;
        track.artist = QStringLiteral("Artist %1").arg(n);
        track.album = QStringLiteral("Album %1").arg(n);
        track.bundleId = QStringLiteral("com.example.player");
        memory.resolvedArtist(track);
        if (!CompilationMemory::flushCompilationMemory(60)) return 1;
        std::printf("%d\n", n);
        std::fflush(stdout);
    }
}
