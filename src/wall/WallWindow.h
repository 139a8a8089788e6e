#pragma once

#include <QRasterWindow>

#include <functional>

class MurvaleWallView;

// The window the wall paints into: its own, or a child of a window that XScreenSaver names.
// It hands the view the window's lifecycle: showing starts the animation, hiding stops it.
class WallWindow : public QRasterWindow {
public:
    explicit WallWindow(MurvaleWallView& view, QWindow* parent = nullptr);

    // Told when the window becomes visible on screen or stops being so.
    std::function<void(bool)> onExposedChanged;

    // The window lost its place (false) or got one again (true).
    void setAttached(bool attached);

protected:
    void paintEvent(QPaintEvent* event) override;
    void exposeEvent(QExposeEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    MurvaleWallView& view_;
    bool exposed_ = false;
};
