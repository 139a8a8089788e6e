/*
 * Logs its own creation and each request, so a test can tell when the window controller was built.
 * Showing is only logged; the widget stays as it is.
 */
#pragma once

#include "audiocheck/IAudioCheckWindowController.h"
#include "support/CallLog.h"

#include <QWidget>

#include <memory>

class FakeAudioCheckWindowController final : public IAudioCheckWindowController {
public:
    explicit FakeAudioCheckWindowController(CallLog& log) : log_(log) {
        log.record(QStringLiteral("AudioCheckWindowController.create"));
    }
    void showWindow() override {
        log_.record(QStringLiteral("AudioCheckWindowController.showWindow"));
    }
    /* The widget is a member, so callers must not delete it. */
    QWidget* window() override { return &window_; }
    void refreshAppearance() override {
        log_.record(QStringLiteral("AudioCheckWindowController.refreshAppearance"));
    }

private:
    CallLog& log_;
    QWidget window_;
};
