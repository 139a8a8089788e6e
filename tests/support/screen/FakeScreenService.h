/*
 * Plays the external screen for tests: commands are logged, the getters read public fields, and a
 * few commands write those fields back. unpair() and setBrightness() are seen by the next getter
 * call, while start(), startDiscovery() and pair() leave the fields alone.
 */
#pragma once

#include "screen/IScreenService.h"
#include "support/CallLog.h"

#include <QList>

class FakeScreenService final : public IScreenService {
public:
    // One sync() call with its arguments; the log line names the cover by key, so the image itself
    // can be checked only here.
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
    void pair(const QString& code,
              std::function<void(bool ok, const QString& message)> completion) override {
        log_.record(QStringLiteral("ScreenService.pair(%1)").arg(code));
        // The answer comes before pair() returns, so the caller's completion must cope with
        // running inside its own call. isPaired() does not follow a good answer; a test sets
        // paired for that.
        if (completion) completion(pairResult.first, pairResult.second);
    }
    void unpair() override {
        log_.record(QStringLiteral("ScreenService.unpair"));
        paired = false;
    }
    void startDiscovery() override { log_.record(QStringLiteral("ScreenService.startDiscovery")); }
    bool isPaired() const override { return paired; }
    QString effectiveHost() const override { return host; }
    qint64 brightness() const override { return brightnessValue; }
    void setBrightness(qint64 value) override {
        log_.record(QStringLiteral("ScreenService.setBrightness(%1)").arg(value));
        // Stored as given, with no range applied.
        brightnessValue = value;
    }
    std::optional<double> lastSeen() const override { return seen; }
    QString lastError() const override { return error; }

    QList<Sync> syncs;
    // What the getters report and pairing answers.
    bool paired = false;
    QString host = QStringLiteral("murvale-screen.local");
    qint64 brightnessValue = 80;
    std::optional<double> seen;
    QString error;
    std::pair<bool, QString> pairResult{true, QStringLiteral("配对成功")};

private:
    CallLog& log_;
};
