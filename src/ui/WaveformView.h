#pragma once

#include "ui/FrameClock.h"

#include <QColor>
#include <QRectF>
#include <QWidget>

#include <memory>

// A tiny five-bar level indicator, 11 x 12, in the design ink. The bars move while `animating`
// and stand at their base heights otherwise.
class WaveformView final : public QWidget {
public:
    explicit WaveformView(QWidget* parent = nullptr);
    ~WaveformView() override;

    bool animating() const { return animating_; }
    // Whether the bars advance on the frame clock now.
    bool ticking() const { return frames_ != nullptr; }
    // True joins the frame clock unless already on it; false leaves it. Every call redraws.
    void setAnimating(bool on);
    // Kept only: the bars stay in the design ink whatever it is.
    const QColor& tint() const { return tint_; }
    void setTint(const QColor& color);
    double phase() const { return phase_; }

    // Bar `i` (0 to 4, left to right), in the view's top-down coordinates.
    QRectF barRect(int i) const;

    QSize sizeHint() const override { return QSize(11, 12); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void startTimer();
    void stopTimer();

    bool animating_ = false;
    QColor tint_;
    std::unique_ptr<FrameClock::Subscription> frames_;
    double phase_ = 0;
};
