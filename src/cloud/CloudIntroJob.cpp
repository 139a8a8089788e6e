#include "cloud/CloudService.h"

struct CloudService::IntroJob {};

void CloudService::fetchIntroStreaming(const QString& artist, const QString& album,
                                       const QString& year, bool trusted, IntroPartial,
                                       IntroCompletion completion) const {
    fetchIntro(artist, album, year, trusted, std::move(completion));
}

void CloudService::pollIntroJob(IntroJob) {}

void CloudService::restartIntroJob(IntroJob) {}
