// Runs an equaliser chain (−6 dB at 1 kHz on both channels) on the default output until it is
// killed; says "started" on its standard output once audio flows through it.
#include "audio/EqBand.h"
#include "audio/EqTapEngine.h"
#include "pipewire/PipeWireHal.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QList<EqBand> cut{{1000, -6, 1, QStringLiteral("peak")}};
    auto engine = EqTapEngine::create(std::make_shared<PipeWireHal>());
    if (!engine->start(cut, cut, false, true, {})) {
        std::fprintf(stderr, "%s\n", qPrintable(engine->lastStartError.value_or(QString())));
        return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    return app.exec();
}
