#pragma once

#include "audio/IZarIzuzaService.h"

// The equaliser.
class ZarIzuzaService final : public IZarIzuzaService {
public:
    static ZarIzuzaService& shared();

    void bootstrap() override;
    void shutdown() override;
    void notePlaybackState(bool playing) override;

    void setEnabled(bool on) override;
    bool applyTemplate(const QString& id) override;
    void refresh(StateCompletion completion) override;
    void openCorrectionFile() override;
    std::optional<QString> lastEngineError() override;

private:
    ZarIzuzaService() = default;
};
