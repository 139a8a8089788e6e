#include "popover/DiscCoverView.h"

#include "platform/Clock.h"
#include "popover/SystemColors.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <cmath>

namespace {

constexpr double ringDiameter = 78;
constexpr double holeDiameter = 32;
constexpr double spindleSide = 12.46;
constexpr double degreesPerSecond = 360 / DiscCoverView::spinDuration;
// About the display's rate; the angle itself comes from the clock.
constexpr double redrawInterval = 1.0 / 30;

// Black at 0.22 under a circle, blurred by about 4 points, offset (2, 2) down and right; made
// once at twice the size so it stays smooth.
QImage makeShadow() {
    constexpr int scale = 2;
    constexpr int margin = 8;
    const int side = int(ringDiameter + 2 * margin) * scale;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    const QPointF centre(margin + ringDiameter / 2, margin + ringDiameter / 2);
    // Concentric rings of falling opacity stand in for a Gaussian blur of radius 4.
    for (int step = 8; step >= 0; --step) {
        const double grow = step * 0.5;
        const double alpha = 0.22 * (1.0 - step / 9.0) / 5.0;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgbF(0, 0, 0, float(alpha)));
        painter.drawEllipse(centre, ringDiameter / 2 + grow - 2, ringDiameter / 2 + grow - 2);
    }
    painter.end();
    image.setDevicePixelRatio(scale);
    return image;
}

} // namespace

DiscCoverView::DiscCoverView(QWidget* parent, const Bundle& bundle) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    resize(84, 88);
    backing_ = bundle.image(QStringLiteral("disc_backing"), QStringLiteral("png"));
    spindle_ = bundle.image(QStringLiteral("disc_spindle"), QStringLiteral("png"));
    if (!backing_) shadow_ = makeShadow();
}

DiscCoverView::~DiscCoverView() = default;

void DiscCoverView::setCover(const std::optional<QImage>& image) {
    if (image && image->isNull()) {
        cover_.reset();
    } else {
        cover_ = image;
    }
    update();
}

void DiscCoverView::setSpinning(bool on) {
    if (on == spinning_) return;
    spinning_ = on;
    const double now = Clock::monotonic();
    if (!on) {
        if (!spinInstalled_) return;
        frozenDegrees_ += (now - runningSince_) * degreesPerSecond;
        redraw_.reset();
        update();
        return;
    }
    // The first turn starts at angle 0; later ones continue from the frozen angle.
    spinInstalled_ = true;
    runningSince_ = now;
    startRedraws();
}

double DiscCoverView::angle() const {
    double degrees = frozenDegrees_;
    if (spinInstalled_ && spinning_)
        degrees += (Clock::monotonic() - runningSince_) * degreesPerSecond;
    degrees = std::fmod(degrees, 360.0);
    return degrees < 0 ? degrees + 360 : degrees;
}

QPointF DiscCoverView::ringCentre() const {
    return QPointF(42, height() - 47);
}

QRectF DiscCoverView::shadowFrame() const {
    // Placed from the top in the other coordinate system's terms: height − 2 − 78 from the
    // bottom, so 2 from the top whatever the height.
    return QRectF(3, 2, ringDiameter, ringDiameter);
}

void DiscCoverView::startRedraws() {
    if (redraw_ || !isVisible()) return;
    QPointer<DiscCoverView> self(this);
    redraw_ = std::make_unique<RepeatingTimer>(redrawInterval, [self] {
        if (self) self->update();
    });
    redraw_->start();
}

void DiscCoverView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (spinInstalled_ && spinning_) startRedraws();
}

void DiscCoverView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    redraw_.reset();
}

void DiscCoverView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (backing_) {
        painter.drawImage(QRectF(rect()), *backing_);
    } else if (shadowVisible()) {
        const QRectF frame = shadowFrame().translated(2, 2);
        const QSizeF size = shadow_.deviceIndependentSize();
        painter.drawImage(
            QRectF(frame.center() - QPointF(size.width() / 2, size.height() / 2), size), shadow_);
    }

    const QPointF centre = ringCentre();
    painter.save();
    painter.translate(centre);
    painter.rotate(angle());
    if (cover_) {
        QPainterPath ring;
        ring.setFillRule(Qt::OddEvenFill);
        ring.addEllipse(QPointF(0, 0), ringDiameter / 2, ringDiameter / 2);
        ring.addEllipse(QPointF(0, 0), holeDiameter / 2, holeDiameter / 2);
        painter.setClipPath(ring);
        painter.drawImage(QRectF(-ringDiameter / 2, -ringDiameter / 2, ringDiameter, ringDiameter),
                          *cover_);
        painter.setClipping(false);
    }
    if (!backing_) {
        painter.setPen(QPen(SystemColors::separator().resolvedFor(this), 0.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QPointF(0, 0), ringDiameter / 2 - 0.25, ringDiameter / 2 - 0.25);
    }
    if (spindle_) {
        painter.drawImage(QRectF(-spindleSide / 2, -spindleSide / 2, spindleSide, spindleSide),
                          *spindle_);
    }
    painter.restore();
}
