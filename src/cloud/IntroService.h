#pragma once

#include "cloud/IIntroService.h"

#include <QString>

#include <functional>
#include <mutex>
#include <optional>

// Album introductions: served from the cache, else fetched from the web service.
class IntroService final : public IIntroService {
public:
    // The album's key in the recommendation library, when it has one there.
    using CanonicalKeySource = std::function<std::optional<QString>(
        const QString& artist, const QString& album, const QString& year)>;

    static IntroService& shared();

    void intro(const QString& artist, const QString& album, const QString& year,
               bool existenceTrusted, PartialHandler onPartial, Completion completion) override;
    std::optional<QString> source(const QString& key) override;

    // The library sits above this folder, so it hands its canonical key in from there.
    void setCanonicalKeySource(CanonicalKeySource source);

    // Splits at every line feed, trims spaces and tabs from each line, drops the empty ones and
    // joins the rest with single line feeds. Carriage returns are not trimmed.
    static QString normalizeParagraphs(const QString& text);

private:
    IntroService() = default;

    std::mutex mutex_;
    CanonicalKeySource canonicalKeySource_;
};
