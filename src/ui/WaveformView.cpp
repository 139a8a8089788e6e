/*
 * Draws five rounded bars whose heights come from a sine of the current phase, or from fixed
 * levels at rest. While subscribed to the shared frame clock, each tick advances the phase and
 * requests a repaint, and painting asks barRect() for the geometry. Hiding drops the subscription
 * but keeps the animating flag, so showing the view again resumes from the phase it had reached.
 */
#include "ui/WaveformView.h"

#include "desktop/Appearance.h"
#include "ui/DesignColors.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr std::array<double, 5> baseLevel{0.42, 0.72, 1.0, 0.85, 0.55};
constexpr std::array<double, 5> speed{1.0, 1.3, 0.85, 1.15, 0.95};
constexpr double phaseStep = 0.55;

} // namespace

WaveformView::WaveformView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    // The ink follows the appearance.
    connect(&Appearance::shared(), &Appearance::changed, this, qOverload<>(&QWidget::update));
}

WaveformView::~WaveformView() = default;

void WaveformView::setAnimating(bool on) {
    animating_ = on;
    if (on) {
        startTimer();
    } else {
        stopTimer();
    }
    update();
}

void WaveformView::setTint(const QColor& color) {
    tint_ = color;
    update();
}

QRectF WaveformView::barRect(int i) const {
    // The sine is mapped to 0..1, then to 0.35..1, so a moving bar never falls below 35% of its
    // base level or rises above it. At phase 0, bar 0 gives 0.675 * 0.42, about 0.28, hence a
    // height of about 3.4.
    const double level =
        animating_
            ? ((std::sin(i * 1.7 + phase_ * speed[i]) * 0.5 + 0.5) * 0.65 + 0.35) * baseLevel[i]
            : baseLevel[i];
    const double height = std::max(level * 12, 1.5);
    // Centred on y 6, so the same in either direction of the y axis.
    return QRectF(i * 2.4, (12 - height) * 0.5, 1.4, height);
}

void WaveformView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(designInk333().resolvedFor(this));
    for (int i = 0; i < 5; ++i) {
        painter.drawRoundedRect(barRect(i), 0.7, 0.7);
    }
}

void WaveformView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (animating_) startTimer();
}

void WaveformView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopTimer();
}

void WaveformView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) update();
}

void WaveformView::startTimer() {
    // A second subscription is never taken, so setAnimating() and showEvent() can both call this.
    if (frames_) return;
    // On the shared beat, so that the disc beside it turns in the same repaints.
    QPointer<WaveformView> self(this);
    frames_ = FrameClock::shared().subscribe([self] {
        if (!self) return;
        self->phase_ += phaseStep;
        self->update();
    });
}

void WaveformView::stopTimer() {
    frames_.reset();
}
