#pragma once

#include <QRasterWindow>

class MurvaleWallView;

// The window the wall paints into: its own, or a child of a window that XScreenSaver names.
// It hands the view the window's lifecycle: showing starts the animation, hiding stops it.
class WallWindow : public QRasterWindow {
public:
    explicit WallWindow(MurvaleWallView& view, QWindow* parent = nullptr);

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
