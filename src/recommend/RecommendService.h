#pragma once

#include "recommend/IRecommendService.h"

// The library of recommended albums and its rotation.
class RecommendService final : public IRecommendService {
public:
    static RecommendService& shared();

    void start() override;
    void setRotatePaused(bool paused) override;
    void rotateIfNeeded() override;
    std::optional<RecItem> current() override;
    std::optional<QString> canonicalKey(const QString& artist, const QString& album,
                                        const QString& year) override;
    bool generating() override;
    void healCoverIfMissing(const RecItem& item, std::function<void()> completion) override;

private:
    RecommendService() = default;
};
