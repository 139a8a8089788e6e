/*
 * Logs each intro request and stores it with its handlers, leaving the answer to the test, while
 * source lookups and cache clearing are answered within the call. Requests stay in arrival order
 * and are never removed here.
 */
#pragma once

#include "cloud/IIntroService.h"
#include "support/CallLog.h"

#include <QHash>
#include <QList>

// Keeps every request so the test answers it when it likes.
class FakeIntroService final : public IIntroService {
public:
    struct Request {
        QString artist;
        QString album;
        QString year;
        bool existenceTrusted = false;
        PartialHandler onPartial;
        Completion completion;
    };

    explicit FakeIntroService(CallLog& log) : log_(log) {
        log.observe(cloudGate, QStringLiteral("IntroService.cloudGate"));
    }
    void intro(const QString& artist, const QString& album, const QString& year,
               bool existenceTrusted, PartialHandler onPartial, Completion completion) override {
        log_.record(QStringLiteral("IntroService.intro(%1|%2|%3|%4)")
                        .arg(artist, album, year, CallLog::text(existenceTrusted)));
        // The handlers are moved into the list, so the stored request holds them after the caller
        // has returned.
        requests.append(
            {artist, album, year, existenceTrusted, std::move(onPartial), std::move(completion)});
    }
    std::optional<QString> source(const QString& key) override {
        log_.record(QStringLiteral("IntroService.source(%1)").arg(key));
        // A key stored with an empty string still counts as found; only a missing key gives
        // nullopt.
        if (!sources.contains(key)) return std::nullopt;
        return sources.value(key);
    }

    // Completes before returning and leaves sources and requests untouched.
    void clearCacheAsync(std::function<void()> completion) override {
        log_.record(QStringLiteral("IntroService.clearCacheAsync"));
        if (completion) completion();
    }

    QList<Request> requests;
    QHash<QString, QString> sources;

private:
    CallLog& log_;
};
