#include "audio/ZarIzuzaService.h"

ZarIzuzaService& ZarIzuzaService::shared() {
    static ZarIzuzaService* instance = new ZarIzuzaService();
    return *instance;
}

// No equaliser chain yet: nothing to start, stop or follow.
void ZarIzuzaService::bootstrap() {}

void ZarIzuzaService::shutdown() {}

void ZarIzuzaService::notePlaybackState(bool) {}
