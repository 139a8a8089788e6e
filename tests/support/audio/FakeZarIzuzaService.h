#pragma once

#include "audio/IZarIzuzaService.h"
#include "support/CallLog.h"

class FakeZarIzuzaService final : public IZarIzuzaService {
public:
    explicit FakeZarIzuzaService(CallLog& log) : log_(log) {}
    void bootstrap() override { log_.record(QStringLiteral("ZarIzuzaService.bootstrap")); }
    void shutdown() override { log_.record(QStringLiteral("ZarIzuzaService.shutdown")); }
    void notePlaybackState(bool playing) override {
        log_.record(
            QStringLiteral("ZarIzuzaService.notePlaybackState(%1)").arg(CallLog::text(playing)));
    }

private:
    CallLog& log_;
};
