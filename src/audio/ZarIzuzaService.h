#pragma once

#include "audio/IZarIzuzaService.h"

// The equaliser.
class ZarIzuzaService final : public IZarIzuzaService {
public:
    static ZarIzuzaService& shared();

    void bootstrap() override;
    void shutdown() override;
    void notePlaybackState(bool playing) override;

private:
    ZarIzuzaService() = default;
};
