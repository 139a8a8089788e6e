#include "popover/DiscCoverView.h"

#include "base/Clock.h"
#include "popover/SystemColors.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWindow>

#include <cmath>

namespace {

constexpr double ringDiameter = 78;
constexpr double holeDiameter = 32;
constexpr double spindleSide = 12.46;
constexpr double degreesPerSecond = 360 / DiscCoverView::spinDuration;
// Room around the ring for its antialiased edge once turned.
constexpr int turningMargin = 1;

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

// Channel-wise linear blend of two premultiplied pixels, the weight in 1/256ths.
inline quint32 mix(quint32 a, quint32 b, quint32 weight) {
    const quint32 rb = (((a & 0x00ff00ff) * (256 - weight) + (b & 0x00ff00ff) * weight) >> 8);
    const quint32 ag =
        (((a >> 8) & 0x00ff00ff) * (256 - weight) + ((b >> 8) & 0x00ff00ff) * weight);
    return (rb & 0x00ff00ff) | (ag & 0xff00ff00);
}

// `source` turned clockwise by `degrees` about its centre into `target` of the same size,
// sampled bilinearly; what falls outside the source is transparent. Source positions step in
// 16.16 fixed point along each row.
void rotate(const QImage& source, double degrees, QImage& target) {
    const int side = source.width();
    const double radians = degrees * 3.14159265358979 / 180;
    const double c = std::cos(radians), s = std::sin(radians);
    const double centre = side / 2.0;
    const auto* pixels = reinterpret_cast<const quint32*>(source.constBits());
    const qsizetype stride = source.bytesPerLine() / 4;
    auto at = [&](int x, int y) -> quint32 {
        return x < 0 || y < 0 || x >= side || y >= side ? 0 : pixels[y * stride + x];
    };
    constexpr double one = 65536;
    const auto stepX = qint32(std::lround(c * one)), stepY = qint32(std::lround(-s * one));
    for (int y = 0; y < side; ++y) {
        auto* out = reinterpret_cast<quint32*>(target.scanLine(y));
        const double dx = 0.5 - centre, dy = y + 0.5 - centre;
        // The inverse turn finds where each pixel comes from.
        auto fx = qint32(std::lround((c * dx + s * dy + centre - 0.5) * one));
        auto fy = qint32(std::lround((-s * dx + c * dy + centre - 0.5) * one));
        for (int x = 0; x < side; ++x, fx += stepX, fy += stepY) {
            const int x0 = fx >> 16, y0 = fy >> 16;
            const auto wx = quint32((fx >> 8) & 0xff), wy = quint32((fy >> 8) & 0xff);
            if (unsigned(x0) < unsigned(side - 1) && unsigned(y0) < unsigned(side - 1)) {
                const quint32* p = pixels + y0 * stride + x0;
                out[x] = mix(mix(p[0], p[1], wx), mix(p[stride], p[stride + 1], wx), wy);
            } else if (x0 < -1 || y0 < -1 || x0 >= side || y0 >= side) {
                out[x] = 0;
            } else {
                out[x] = mix(mix(at(x0, y0), at(x0 + 1, y0), wx),
                             mix(at(x0, y0 + 1), at(x0 + 1, y0 + 1), wx), wy);
            }
        }
    }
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
    const qint64 before = cover_ ? cover_->cacheKey() : 0;
    if (image && image->isNull()) {
        cover_.reset();
    } else {
        cover_ = image;
    }
    // The same picture again (every state change passes it on) costs no redraw.
    if ((cover_ ? cover_->cacheKey() : 0) == before && before != 0) return;
    update();
}

void DiscCoverView::setSpinning(bool on) {
    if (on == spinning_) return;
    spinning_ = on;
    const double now = Clock::monotonic();
    if (!on) {
        if (!spinInstalled_) return;
        frozenDegrees_ += (now - runningSince_) * degreesPerSecond;
        updateRedraws();
        update(turningBounds());
        return;
    }
    // The first turn starts at angle 0; later ones continue from the frozen angle.
    spinInstalled_ = true;
    runningSince_ = now;
    updateRedraws();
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

QRect DiscCoverView::turningBounds() const {
    const QPointF centre = ringCentre();
    const double half = ringDiameter / 2 + turningMargin;
    return QRectF(centre.x() - half, centre.y() - half, 2 * half, 2 * half)
        .toAlignedRect()
        .intersected(rect());
}

bool DiscCoverView::redrawing() const {
    return frames_ != nullptr;
}

bool DiscCoverView::windowOnScreen() const {
    const QWindow* handle = window()->windowHandle();
    return handle && handle->isExposed() && !(handle->windowStates() & Qt::WindowMinimized);
}

void DiscCoverView::updateRedraws() {
    const bool wanted = spinInstalled_ && spinning_ && isVisible() && windowOnScreen();
    if (!wanted) {
        frames_.reset();
        return;
    }
    if (frames_) return;
    // About 11 frames a second: at this slow turn (under 3 degrees a frame, the rim about two
    // points) that still reads as a steady turn. The angle itself comes from the clock.
    QPointer<DiscCoverView> self(this);
    frames_ = FrameClock::shared().subscribe([self] {
        if (self) self->update(self->turningBounds());
    });
}

void DiscCoverView::watchWindow() {
    QWindow* handle = window()->windowHandle();
    if (handle == watched_) return;
    if (watched_) watched_->removeEventFilter(this);
    watched_ = handle;
    if (handle) handle->installEventFilter(this);
}

bool DiscCoverView::eventFilter(QObject* watched, QEvent* event) {
    // The window's exposure and state are already updated when these arrive.
    if (watched == watched_ &&
        (event->type() == QEvent::Expose || event->type() == QEvent::WindowStateChange ||
         event->type() == QEvent::Hide || event->type() == QEvent::Show)) {
        // After the window has handled the event itself.
        QMetaObject::invokeMethod(
            this, [this] { updateRedraws(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void DiscCoverView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watchWindow();
    updateRedraws();
}

void DiscCoverView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    frames_.reset();
}

const QImage& DiscCoverView::turningPicture(double pixelRatio, const QColor& edge) {
    const qint64 coverKey = cover_ ? cover_->cacheKey() : 0;
    const QRgb edgeKey = backing_ ? 0 : edge.rgba();
    if (!turning_.isNull() && turningCover_ == coverKey && turningRatio_ == pixelRatio &&
        turningEdge_ == edgeKey)
        return turning_;
    turningCover_ = coverKey;
    turningRatio_ = pixelRatio;
    turningEdge_ = edgeKey;

    const double side = ringDiameter + 2 * turningMargin;
    const int pixels = int(std::ceil(side * pixelRatio));
    turning_ = QImage(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    turning_.fill(Qt::transparent);
    QPainter painter(&turning_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.scale(pixelRatio, pixelRatio);
    painter.translate(side / 2, side / 2);
    if (cover_) {
        QPainterPath ring;
        ring.setFillRule(Qt::OddEvenFill);
        ring.addEllipse(QPointF(0, 0), ringDiameter / 2, ringDiameter / 2);
        ring.addEllipse(QPointF(0, 0), holeDiameter / 2, holeDiameter / 2);
        painter.setClipPath(ring);
        // Scaled down in one good step rather than sampled from a large cover.
        const int coverPixels = int(std::ceil(ringDiameter * pixelRatio));
        const QImage scaled = cover_->size() == QSize(coverPixels, coverPixels)
                                  ? *cover_
                                  : cover_->scaled(coverPixels, coverPixels, Qt::IgnoreAspectRatio,
                                                   Qt::SmoothTransformation);
        painter.drawImage(QRectF(-ringDiameter / 2, -ringDiameter / 2, ringDiameter, ringDiameter),
                          scaled);
        painter.setClipping(false);
    }
    if (!backing_) {
        painter.setPen(QPen(edge, 0.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QPointF(0, 0), ringDiameter / 2 - 0.25, ringDiameter / 2 - 0.25);
    }
    if (spindle_) {
        painter.drawImage(QRectF(-spindleSide / 2, -spindleSide / 2, spindleSide, spindleSide),
                          *spindle_);
    }
    painter.end();
    turning_.setDevicePixelRatio(pixelRatio);
    return turning_;
}

const QImage& DiscCoverView::stillPicture(double pixelRatio) {
    const bool shadow = shadowVisible();
    if (!still_.isNull() && stillSize_ == size() && still_.devicePixelRatio() == pixelRatio &&
        stillShadow_ == shadow)
        return still_;
    stillSize_ = size();
    stillShadow_ = shadow;
    still_ = QImage((QSizeF(size()) * pixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    still_.fill(Qt::transparent);
    QPainter painter(&still_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.scale(pixelRatio, pixelRatio);
    if (backing_) {
        painter.drawImage(QRectF(rect()), *backing_);
    } else if (shadow) {
        const QRectF frame = shadowFrame().translated(2, 2);
        const QSizeF size = shadow_.deviceIndependentSize();
        painter.drawImage(
            QRectF(frame.center() - QPointF(size.width() / 2, size.height() / 2), size), shadow_);
    }
    painter.end();
    still_.setDevicePixelRatio(pixelRatio);
    return still_;
}

void DiscCoverView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const double pixelRatio = painter.device()->devicePixelRatioF();
    if (backing_ || shadowVisible()) painter.drawImage(QPointF(0, 0), stillPicture(pixelRatio));

    const QImage& turning = turningPicture(
        pixelRatio, backing_ ? QColor() : SystemColors::separator().resolvedFor(this));
    const double side = ringDiameter + 2 * turningMargin;
    const QPointF topLeft = ringCentre() - QPointF(side / 2, side / 2);
    const double degrees = angle();
    if (degrees == 0) {
        painter.drawImage(topLeft, turning);
        return;
    }
    // Turned here rather than by the painter: a transformed draw hands each frame to a pool of
    // threads, which costs more in wake-ups than the few thousand pixels are worth.
    if (rotated_.size() != turning.size()) {
        rotated_ = QImage(turning.size(), QImage::Format_ARGB32_Premultiplied);
        rotated_.setDevicePixelRatio(turning.devicePixelRatio());
    }
    rotate(turning, degrees, rotated_);
    painter.drawImage(topLeft, rotated_);
}
