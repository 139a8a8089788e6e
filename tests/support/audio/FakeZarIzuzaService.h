/*
 * Logs each service call and answers from public fields that a test sets beforehand. Only
 * setEnabled changes a field, and refresh reports that flag together with the prepared state.
 * Callbacks run inside the call itself, so a caller must be ready for its answer before the call
 * returns.
 */
#pragma once

#include "audio/IZarIzuzaService.h"
#include "support/CallLog.h"

class FakeZarIzuzaService final : public IZarIzuzaService {
public:
    explicit FakeZarIzuzaService(CallLog& log) : log_(log) {}
    void bootstrap() override { log_.record(QStringLiteral("ZarIzuzaService.bootstrap")); }
    void shutdown() override { log_.record(QStringLiteral("ZarIzuzaService.shutdown")); }
    void notePlaybackState(bool playing) override {
        log_.record(
            QStringLiteral("ZarIzuzaService.notePlaybackState(%1)").arg(CallLog::text(playing)));
    }
    void setEnabled(bool on) override {
        log_.record(QStringLiteral("ZarIzuzaService.setEnabled(%1)").arg(CallLog::text(on)));
        enabled = on;
    }
    // The result depends only on knownTemplates; state keeps its appliedId. By default "flat"
    // gives true and any other id gives false.
    bool applyTemplate(const QString& id) override {
        log_.record(QStringLiteral("ZarIzuzaService.applyTemplate(%1)").arg(id));
        return knownTemplates.contains(id);
    }
    // Answers at once with `state`, from the calling thread.
    void refresh(StateCompletion completion) override {
        log_.record(QStringLiteral("ZarIzuzaService.refresh"));
        QJsonObject answer = state;
        // Overwrites any "enabled" entry in the copy, so the flag wins over what a test put in
        // state, and state itself stays unchanged.
        answer.insert(QStringLiteral("enabled"), enabled);
        if (completion) completion(answer);
    }
    void openCorrectionFile(std::function<void(bool opened)> done) override {
        log_.record(QStringLiteral("ZarIzuzaService.openCorrectionFile"));
        done(correctionOpens);
    }
    std::optional<QString> lastEngineError() override { return engineError; }

    // What the desktop's opener makes of the correction file.
    bool correctionOpens = true;

    bool enabled = false;
    QStringList knownTemplates{QStringLiteral("flat")};
    QJsonObject state{{QStringLiteral("ok"), true},
                      {QStringLiteral("appliedId"), QStringLiteral("flat")}};
    std::optional<QString> engineError;

private:
    CallLog& log_;
};
