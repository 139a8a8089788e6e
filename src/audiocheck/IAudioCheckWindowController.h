#pragma once

class QWidget;

// What the application delegate needs of the audio-check window. Main thread.
class IAudioCheckWindowController {
public:
    virtual ~IAudioCheckWindowController() = default;
    virtual void showWindow() = 0;
    virtual QWidget* window() = 0;
    // Redraws the window's colours for the current appearance.
    virtual void refreshAppearance() = 0;
};
