#pragma once

#include "base/Callback.h"
#include "cloud/CloudError.h"

#include <QString>

#include <functional>
#include <optional>

// What the application delegate needs of the album introductions.
class IIntroService {
public:
    using PartialHandler = std::function<void(const QString& textSoFar)>;
    using Completion = std::function<void(const CloudResult<QString>&)>;

    virtual ~IIntroService() = default;

    // Asked on the introduction queue before every fetch from the web service (never for a cache
    // hit); false fails that fetch at once with "MurvaleIntroGate" 1. Unset: every fetch goes.
    Callback<bool()> cloudGate;

    // Returns at once. Partial texts and the completion arrive on background threads.
    virtual void intro(const QString& artist, const QString& album, const QString& year,
                       bool existenceTrusted, PartialHandler onPartial, Completion completion) = 0;
    // The "source" stored with the cached introduction of the key; waits for the introduction
    // queue, so never call it there.
    virtual std::optional<QString> source(const QString& key) = 0;
    // Empties the cache and deletes its file; then `completion` runs on the introduction queue.
    virtual void clearCacheAsync(std::function<void()> completion) = 0;
};
