#pragma once

#include <QBackingStore>
#include <QPoint>
#include <QRegion>
#include <QWindow>

#include <optional>

class MurvaleWallView;

// The window the wall paints into: its own, or a child of a window that XScreenSaver names.
// It hands the view the window's lifecycle: showing starts the animation, hiding stops it.
// While the settled wall pans, a frame moves what the window already shows and paints only
// the strip that comes into view: the X server copies the rest on its side.
class WallWindow : public QWindow {
public:
    explicit WallWindow(MurvaleWallView& view, QWindow* parent = nullptr);

    // The window lost its place (false) or got one again (true).
    void setAttached(bool attached);

    // Paints what the view shows now; `whole` repaints every pixel rather than moving them.
    void renderNow(bool whole = false);
    // What the last frame painted; the rest it moved or left as it was.
    QRegion lastPainted() const { return lastPainted_; }

protected:
    void exposeEvent(QExposeEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    MurvaleWallView& view_;
    QBackingStore backingStore_;
    bool exposed_ = false;
    // Where the last frame put the wall bitmap, when the whole window showed one.
    struct Shown {
        qint64 imageKey = 0;
        QPoint topLeft;
    };
    std::optional<Shown> shown_;
    QRegion lastPainted_;
};
