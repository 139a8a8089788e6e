/*
 * Gives tests a recommendation source with no work of its own: the answers come from public
 * fields, and the commands go to the shared CallLog. Rotating or starting never changes item.
 */
#pragma once

#include "recommend/IRecommendService.h"
#include "support/CallLog.h"

#include <QHash>
#include <QList>

class FakeRecommendService final : public IRecommendService {
public:
    explicit FakeRecommendService(CallLog& log) : log_(log) {
        log.observe(onUpdate, QStringLiteral("RecommendService.onUpdate"));
    }
    void start() override { log_.record(QStringLiteral("RecommendService.start")); }
    void setRotatePaused(bool paused) override {
        log_.record(
            QStringLiteral("RecommendService.setRotatePaused(%1)").arg(CallLog::text(paused)));
    }
    void rotateIfNeeded() override {
        log_.record(QStringLiteral("RecommendService.rotateIfNeeded"));
    }
    std::optional<RecItem> current() override { return item; }
    std::optional<QString> canonicalKey(const QString& artist, const QString& album,
                                        const QString&) override {
        const QString pair = artist + u'|' + album;
        // The lookup is checked first because value() would give an empty string for a missing
        // pair. With "A|B" stored, artist A and album B find it; another pair gives nullopt.
        if (!canonicalKeys.contains(pair)) return std::nullopt;
        return canonicalKeys.value(pair);
    }
    bool generating() override { return isGenerating; }
    void healCoverIfMissing(const RecItem& heal, std::function<void()> completion) override {
        log_.record(QStringLiteral("RecommendService.healCoverIfMissing(%1)").arg(heal.coverKey));
        // The completion is kept, not run, so a test picks the moment the heal ends by calling the
        // stored function.
        healCompletions.append(std::move(completion));
    }

    std::optional<RecItem> item;
    // Keyed by artist + "|" + album as passed.
    QHash<QString, QString> canonicalKeys;
    bool isGenerating = false;
    QList<std::function<void()>> healCompletions;

private:
    CallLog& log_;
};
