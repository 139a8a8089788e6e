#pragma once

#include "audiocheck/IAudioCheckWindowController.h"

#include <memory>

// The window that audio files are dropped on to be checked. Main thread.
class AudioCheckWindowController final : public IAudioCheckWindowController {
public:
    AudioCheckWindowController();
    ~AudioCheckWindowController() override;

    void showWindow() override;
    QWidget* window() override;
    void refreshAppearance() override;

private:
    std::unique_ptr<QWidget> window_;
};
