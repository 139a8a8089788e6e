#pragma once

#include "wall/X11WallBlit.h"

#include <QBackingStore>
#include <QPoint>
#include <QWindow>

#include <memory>
#include <optional>

class MurvaleWallView;

// The window the wall paints into: its own, or a child of a window that XScreenSaver names.
// It hands the view the window's lifecycle: showing starts the animation, hiding stops it.
// On X11 the settled wall's bitmap is kept on the X server and each frame of the pan is one
// copy from it; everything else is painted here and sent whole.
class WallWindow : public QWindow {
public:
    explicit WallWindow(MurvaleWallView& view, QWindow* parent = nullptr);

    // The window lost its place (false) or got one again (true).
    void setAttached(bool attached);

    // Shows what the view shows now; `whole` also when the bitmap has not moved.
    void renderNow(bool whole = false);

protected:
    void exposeEvent(QExposeEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    MurvaleWallView& view_;
    QBackingStore backingStore_;
    bool exposed_ = false;
    std::unique_ptr<X11WallBlit> blit_;
    bool blitTried_ = false;
    // Where the last frame put the wall bitmap, when it showed only that.
    struct Shown {
        qint64 imageKey = 0;
        QPoint topLeft;
    };
    std::optional<Shown> shown_;
};
