/*
 * Serves a text chosen by the test and logs the two evaluation requests, which leave that text
 * alone; a test changes it and calls onTextUpdated to play a finished evaluation.
 */
#pragma once

#include "recommend/ITasteService.h"
#include "support/CallLog.h"

class FakeTasteService final : public ITasteService {
public:
    explicit FakeTasteService(CallLog& log) : log_(log) {
        log.observe(onTextUpdated, QStringLiteral("TasteService.onTextUpdated"));
    }
    QString currentText() override { return text; }
    void evaluateOnPopoverOpen() override {
        log_.record(QStringLiteral("TasteService.evaluateOnPopoverOpen"));
    }
    void evaluateOnNewRecord() override {
        log_.record(QStringLiteral("TasteService.evaluateOnNewRecord"));
    }

    QString text;

private:
    CallLog& log_;
};
