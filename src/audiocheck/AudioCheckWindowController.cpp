#include "audiocheck/AudioCheckWindowController.h"

#include <QWidget>

AudioCheckWindowController::AudioCheckWindowController() = default;

AudioCheckWindowController::~AudioCheckWindowController() = default;

// The window has no content yet, so it is not shown.
void AudioCheckWindowController::showWindow() {}

QWidget* AudioCheckWindowController::window() {
    if (!window_) window_ = std::make_unique<QWidget>();
    return window_.get();
}

void AudioCheckWindowController::refreshAppearance() {}
