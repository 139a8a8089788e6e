#pragma once

#include "desktop/Bundle.h"
#include "ui/FrameClock.h"

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <memory>
#include <optional>

// The cover of the playing album printed on a compact disc: cut to a ring around a centre hole
// with a spindle in it. While the track plays, the ring and the spindle turn together, once in
// 12 s; a pause freezes them where they are and playing again continues from there.
//
// The disc's centre sits 47 points above the bottom edge and 42 from the left, whatever the
// view's size.
//
// The turning part is drawn once into a picture of its own and only that picture is turned and
// redrawn per frame. Frames come from the frame clock, the waveform's beat, so both move in one
// repaint. Nothing is redrawn while the disc is paused, hidden or its window is not on screen
// (minimised, covered, closed).
class DiscCoverView final : public QWidget {
public:
    static constexpr double spinDuration = 12;

    explicit DiscCoverView(QWidget* parent = nullptr, const Bundle& bundle = Bundle::main());
    ~DiscCoverView() override;

    // Nothing shows an empty ring and hides the fallback shadow.
    void setCover(const std::optional<QImage>& image);
    const std::optional<QImage>& cover() const { return cover_; }
    void setSpinning(bool on);
    bool spinning() const { return spinning_; }
    bool spinInstalled() const { return spinInstalled_; }
    // Clockwise degrees of the ring and the spindle now, in [0, 360).
    double angle() const;

    // In the view's top-down coordinates.
    QPointF ringCentre() const;
    QRectF shadowFrame() const;
    bool hasBacking() const { return backing_.has_value(); }
    bool shadowVisible() const { return !backing_ && cover_.has_value(); }
    // Whether frames are being scheduled now.
    bool redrawing() const;
    // The square the turning part covers, in the view's coordinates.
    QRect turningBounds() const;

    QSize sizeHint() const override { return QSize(84, 88); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Starts or stops the frames to match whether a turn can be seen now.
    void updateRedraws();
    bool windowOnScreen() const;
    void watchWindow();
    const QImage& turningPicture(double pixelRatio, const QColor& edge);
    const QImage& stillPicture(double pixelRatio);

    std::optional<QImage> backing_;
    std::optional<QImage> spindle_;
    std::optional<QImage> cover_;
    // A soft shadow drawn once, for the fallback without a disc picture.
    QImage shadow_;
    bool spinInstalled_ = false;
    bool spinning_ = false;
    // The turn so far while frozen; while turning, the turn at `runningSince`.
    double frozenDegrees_ = 0;
    double runningSince_ = 0;
    std::unique_ptr<FrameClock::Subscription> frames_;
    // The top-level window whose exposure and state decide whether frames are worth drawing.
    QPointer<QWindow> watched_;
    // Ring, edge and spindle at angle 0, remade only when the cover, scale or edge colour change.
    QImage turning_;
    qint64 turningCover_ = 0;
    double turningRatio_ = 0;
    QRgb turningEdge_ = 0;
    // The turning picture at the current angle, redrawn into the same pixels every frame.
    QImage rotated_;
    // What does not turn (the disc picture or the fallback shadow), at the screen's scale.
    QImage still_;
    QSize stillSize_;
    bool stillShadow_ = false;
};
