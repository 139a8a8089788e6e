#pragma once

#include "base/Callback.h"
#include "recommend/RecItem.h"

#include <QString>

#include <functional>
#include <optional>

// What the application delegate needs of the recommendation library.
class IRecommendService {
public:
    virtual ~IRecommendService() = default;

    // On the main queue, after the current recommendation or the library changed.
    Callback<void()> onUpdate;

    // Nothing when recommendations are off; otherwise cleans, seeds and verifies the library in
    // the background.
    virtual void start() = 0;
    // Paused time does not count towards the next rotation.
    virtual void setRotatePaused(bool paused) = 0;
    virtual void rotateIfNeeded() = 0;
    // Any thread.
    virtual std::optional<RecItem> current() = 0;
    virtual std::optional<QString> canonicalKey(const QString& artist, const QString& album,
                                                const QString& year) = 0;
    // The library import or a style swap runs.
    virtual bool generating() = 0;
    // Main thread. `completion` runs on the main queue once a missing cover was stored, else
    // never.
    virtual void healCoverIfMissing(const RecItem& item, std::function<void()> completion) = 0;
};
