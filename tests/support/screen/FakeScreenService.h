#pragma once

#include "screen/IScreenService.h"
#include "support/CallLog.h"

#include <QList>

class FakeScreenService final : public IScreenService {
public:
    struct Sync {
        QString key;
        bool playing = false;
        std::optional<QImage> cover;
        QString coverKey;
    };

    explicit FakeScreenService(CallLog& log) : log_(log) {
        log.observe(onSettleHoldStarted, QStringLiteral("ScreenService.onSettleHoldStarted"));
    }
    void start() override { log_.record(QStringLiteral("ScreenService.start")); }
    void sync(const QString& key, bool playing, const std::optional<QImage>& cover,
              const QString& coverKey) override {
        log_.record(QStringLiteral("ScreenService.sync(%1|%2|%3)")
                        .arg(key, CallLog::text(playing), coverKey));
        syncs.append({key, playing, cover, coverKey});
    }

    QList<Sync> syncs;

private:
    CallLog& log_;
};
