/*
 * Moves a camera across an endless grid of covers and paints what it sees, from one pre-rendered
 * bitmap or tile by tile. animateOneFrame advances the camera and calls scheduleRender, runRender
 * builds the bitmap on the render queue, and draw shows it shifted by the camera's travel. During
 * the entrance, or without a usable bitmap, drawTiles paints from the thumbnail cache instead.
 * stateLock_ guards the bitmap and its placement, thumbLock_ the thumbnails. Camera and grid are
 * in points with y growing upwards.
 */
#include "wall/MurvaleWallView.h"

#include "wall/WallTile.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

const QString emptyText =
    QStringLiteral("还没有缓存的专辑封面\n用 Murvale 听几首歌，封面就会来到这面墙上");

// One step right moves five covers on, one row up moves one back. C++ keeps the dividend's sign in
// a remainder, so negatives are lifted: col 0, row 3, n 7 gives -3, then 4. n must not be zero;
// callers rule out an empty list first.
qint64 coverIndex(qint64 col, qint64 row, qint64 n) {
    const qint64 i = (col * 5 - row) % n;
    return i < 0 ? i + n : i;
}

} // namespace

void MurvaleWallView::animateOneFrame() {
    // The staggered delays in drawTiles count from this moment; until it is set no cover starts to
    // fade in.
    if (entranceClockStart_ == 0) entranceClockStart_ = now();
    const double t = now();
    // The first tick has no earlier time to measure from, so it only records the stamp and the
    // camera stays put.
    if (lastStamp_ == 0) {
        lastStamp_ = t;
        return;
    }
    const double dt = t - lastStamp_;
    lastStamp_ = t;
    double target = 0.1;

    const QRectF view = bounds();
    const double rowH = view.height() / rowsAcross;
    if (rowH > 0) {
        const double tileW = rowH * 480 / 420;
        const bool settled = entranceSettled();
        // The camera crosses one tile in 40 seconds and waits for the entrance to end. Capping dt
        // at 0.1 stops a late tick from making the wall jump: with 240-point tiles, a tick moves
        // it 0.6 points at most.
        if (settled) camX_ += tileW / 40 * std::min(0.1, dt);

        bool due = false;
        bool fallback;
        {
            std::lock_guard lock(stateLock_);
            fallback = useTilesFallback_;
            if (!useTilesFallback_ && !coverFiles_.isEmpty()) {
                // A new bitmap is needed when there is none, when the view was resized, or when
                // the camera has gone a whole tile from where the last one was rendered.
                due = wallImage_.isNull() || renderedForSize_ != view.size() ||
                      camX_ - anchorCamX_ >= tileW || camY_ - anchorCamY_ >= rowH;
            }
        }
        // Called after the lock is released, because scheduleRender takes stateLock_ itself.
        // Before the entrance settles drawTiles does the painting, so a due bitmap can wait.
        if (due && settled) scheduleRender();

        // Without bitmaps the tiles come straight from the thumbnail cache, so the covers ahead
        // are requested once per tile width of travel.
        if (fallback && std::abs(camX_ - lastPrefetchCamX_) >= tileW) {
            lastPrefetchCamX_ = camX_;
            prefetchWindow();
        }
    }

    const bool entering = hasStarted_ && !entranceSettled();
    // The fade needs about 30 ticks a second; the slow drift afterwards gets by with ten.
    if (entering) target = 1.0 / 30.0;
    if (animationTimeInterval_ != target) animationTimeInterval_ = target;

    if (entering) {
        // The fade changes on each tick although the camera stands still, and these repaints are
        // also what lets drawTiles record when covers appear. Afterwards a repaint waits for half
        // a point of travel: 120-point tiles move 0.3 points in a 0.1 second tick, so every second
        // tick paints.
        setNeedsDisplay();
    } else if (std::abs(camX_ - lastDrawnCamX_) >= 0.5 || std::abs(camY_ - lastDrawnCamY_) >= 0.5) {
        setNeedsDisplay();
        lastDrawnCamX_ = camX_;
        lastDrawnCamY_ = camY_;
    }
}

// The entrance is over when each visible cover has been fading for entranceDur, judged by the
// times drawTiles stores in appearTime_. With no covers or a tiny view there is nothing to wait
// for.
bool MurvaleWallView::entranceSettled() {
    if (entranceStartStamp_ == 0) return false;
    const double t = now();
    // A cover that is slow to load cannot hold the entrance open past this cap.
    if (t - entranceStartStamp_ > entranceSpanCap) return true;
    const QRectF view = bounds();
    if (coverFiles_.isEmpty() || view.height() <= 10) return true;

    const double rowH = view.height() / rowsAcross;
    const double tileW = rowH * 480 / 420;
    const qint64 r0 = qint64(std::floor(camY_ / rowH));
    const qint64 c0 = qint64(std::floor(camX_ / tileW));
    const qint64 cols = qint64(std::ceil(view.width() / tileW));
    const qint64 n = coverFiles_.size();

    QSet<QString> shown;
    for (qint64 row = r0; row <= r0 + 6; ++row) {
        for (qint64 col = c0; col <= c0 + cols + 2; ++col) {
            const QRectF tile(double(col) * tileW - camX_, double(row) * rowH - camY_, tileW, rowH);
            if (tile.intersects(view)) shown.insert(coverFiles_.at(coverIndex(col, row, n)));
        }
    }
    std::lock_guard lock(thumbLock_);
    for (const QString& path : shown) {
        // Unreadable covers get no appearance time, so waiting for one would keep the entrance
        // open until the cap.
        if (badFiles_.contains(path)) continue;
        const auto appeared = appearTime_.constFind(path);
        if (appeared == appearTime_.constEnd() || t - *appeared < entranceDur) return false;
    }
    return true;
}

// Expects a painter already flipped so that y grows upwards. A tile whose thumbnail is not cached
// stays black in this pass; its prefetch asks for a repaint once the thumbnail is there.
void MurvaleWallView::drawTiles(QPainter& ctx, bool entering) {
    const QRectF view = bounds();
    const double rowH = view.height() / rowsAcross;
    if (rowH <= 10) return;
    const double tileW = rowH * 480 / 420;
    const qint64 r0 = qint64(std::floor(camY_ / rowH));
    const qint64 c0 = qint64(std::floor(camX_ / tileW));
    const qint64 cols = qint64(std::ceil(view.width() / tileW));
    const QImage caseImage = caseTemplate();
    ctx.setRenderHint(QPainter::SmoothPixmapTransform);

    for (qint64 row = r0; row <= r0 + 6; ++row) {
        for (qint64 col = c0; col <= c0 + cols + 2; ++col) {
            const QRectF r(double(col) * tileW - camX_, double(row) * rowH - camY_, tileW, rowH);
            // During the entrance an unseen tile must not start its fade. Later the tiles just
            // outside the view are processed too, which requests their thumbnails before they
            // scroll in.
            if (entering && !r.intersects(view)) continue;
            const qint64 n = coverFiles_.size();
            if (n == 0) continue;

            const qint64 i = coverIndex(col, row, n);
            QString path;
            QImage thumbnail;
            {
                std::unique_lock lock(thumbLock_);
                // An unreadable cover gives way to the next one in the list, with at most three
                // tries. renderWall substitutes in the same way, so both painters choose the same
                // cover for a tile.
                for (qint64 k = 0; k < 3 && path.isEmpty(); ++k) {
                    const QString& candidate = coverFiles_.at((i + k) % n);
                    if (!badFiles_.contains(candidate)) path = candidate;
                }
                if (path.isEmpty()) continue;
                const auto cached = cgThumbs_.constFind(path);
                if (cached == cgThumbs_.constEnd()) {
                    // requestPrefetch takes thumbLock_ itself, so the lock has to be given up
                    // first.
                    lock.unlock();
                    requestPrefetch(path);
                    continue;
                }
                // The copied QImage shares its pixels by reference count, so an eviction on
                // another thread cannot take them away during the drawing.
                thumbnail = *cached;
                touchThumbOrder(path);
            }

            double opacity = 0.95;
            ctx.save();
            if (entering) {
                const double t = now();
                auto appeared = appearTime_.find(path);
                if (appeared == appearTime_.end()) {
                    // Each cover waits for its own share of entranceDelayMaxSeconds. One that
                    // loads later than that starts its fade when first painted, not halfway
                    // through.
                    if (entranceClockStart_ > 0 &&
                        t - entranceClockStart_ >= entranceSeed(path) * entranceDelayMaxSeconds) {
                        appeared = appearTime_.insert(path, t);
                    } else {
                        ctx.restore();
                        continue;
                    }
                }
                // A cubic ease-out, fast at first and slow at the end. Halfway, p = 0.5 gives u =
                // 0.5 and e = 0.875, so the tile is drawn at scale 1.0125 and opacity 0.83. A p of
                // zero or less, as on the first frame, gives full scale-up and no opacity.
                const double p = (t - *appeared) / entranceDur;
                const double u = p <= 0 ? 1 : 1 - std::min(1.0, p);
                const double e = 1 - u * u * u;
                const double scale = 1.1 - 0.1 * e;
                opacity = 0.95 * e;
                if (scale != 1) {
                    ctx.translate(r.center());
                    ctx.scale(scale, scale);
                    ctx.translate(-r.center());
                }
            }
            // spineColor locks again on its own; if the cover was evicted in between, it answers
            // with the fallback grey.
            WallTile::draw(ctx, r, opacity, thumbnail, spineColor(path), caseImage);
            ctx.restore();
        }
    }
}

// Finds where the bitmap lands in whole device pixels when it can be copied unscaled and hides the
// entire view. Any other case returns nullopt, and draw takes its general path.
std::optional<MurvaleWallView::BitmapPlacement>
MurvaleWallView::bitmapPlacement(double devicePixelRatio) {
    if (!hasStarted_ || coverFiles_.isEmpty() || tiltDegrees != 0) return std::nullopt;
    QImage image;
    double originX, originY;
    QSizeF sizePts;
    {
        std::lock_guard lock(stateLock_);
        if (useTilesFallback_ || wallImage_.isNull()) return std::nullopt;
        image = wallImage_;
        originX = wallOriginX_;
        originY = wallOriginY_;
        sizePts = wallSizePts_;
    }
    // The bitmap's pixel size is truncated from its size in points: within a pixel of the
    // device's size it is drawn unscaled, a straight copy.
    const double dpr = devicePixelRatio;
    // A width of 1000.6 points at ratio 1 was cut to 1000 pixels, and the 0.6 difference passes. A
    // bitmap whose density renderWall capped below the device's is too small and fails here.
    if (std::abs(image.width() - sizePts.width() * dpr) >= 1 ||
        std::abs(image.height() - sizePts.height() * dpr) >= 1 || !entranceSettled())
        return std::nullopt;

    // The model's y grows upwards, the device's downwards.
    const QRectF view = bounds();
    const double left = originX - camX_;
    // The bitmap's lower edge lies originY - camY above the view's bottom. For a view 800 high, a
    // bitmap of 840 pixels at ratio 1 and no offset, top is -40.
    const double top = view.height() - (originY - camY_) - image.height() / dpr;
    const QPoint topLeft(int(std::lround(left * dpr)), int(std::lround(top * dpr)));
    const QRect device(QPoint(0, 0), (view.size() * dpr).toSize());
    // draw puts no black behind this copy, so a bitmap that leaves any device pixel uncovered must
    // be refused.
    if (!QRect(topLeft, image.size()).contains(device)) return std::nullopt;
    return BitmapPlacement{image, topLeft};
}

void MurvaleWallView::draw(QPainter& painter) {
    if (!painter.isActive()) return;
    const double dpr = painter.device() ? painter.device()->devicePixelRatio() : 1;
    if (auto placement = bitmapPlacement(dpr)) {
        // Opaque and over the whole view: nothing else to paint.
        painter.save();
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setOpacity(1);
        // With the ratio set, the image measures its pixels divided by dpr in points, which the
        // device turns back into the same number of pixels.
        placement->image.setDevicePixelRatio(dpr);
        painter.drawImage(QPointF(placement->topLeft) / dpr, placement->image);
        painter.restore();
        return;
    }

    const QRectF view = bounds();
    painter.save();
    // The model's y grows upwards; the painter's downwards.
    painter.translate(0, view.height());
    painter.scale(1, -1);

    // Before the start the view is plain black; the hint about missing covers appears only after
    // it.
    if (!hasStarted_ || coverFiles_.isEmpty()) {
        painter.fillRect(view, Qt::black);
        if (hasStarted_) drawEmptyText(painter);
        painter.restore();
        return;
    }

    QImage image;
    double originX, originY;
    QSizeF sizePts;
    bool fallback;
    {
        // Image, origin and size are copied under one lock, so they belong to the same render even
        // if runRender stores a new one meanwhile.
        std::lock_guard lock(stateLock_);
        image = wallImage_;
        originX = wallOriginX_;
        originY = wallOriginY_;
        sizePts = wallSizePts_;
        fallback = useTilesFallback_;
    }
    const bool settled = entranceSettled();
    const bool showBitmap = settled && !fallback && !image.isNull();
    const QRectF bitmapRect(QPointF(originX - camX_, originY - camY_), sizePts);

    painter.fillRect(view, Qt::black);
    painter.save();
    // The black fill comes before the rotation, so corners that the tilted wall leaves open stay
    // black.
    if (tiltDegrees != 0) {
        painter.translate(view.center());
        painter.rotate(tiltDegrees);
        painter.translate(-view.center());
    }
    if (showBitmap) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setOpacity(1);
        WallTile::drawUpright(painter, bitmapRect, image);
    } else {
        drawTiles(painter, !settled);
    }
    painter.restore();
    painter.restore();
}

void MurvaleWallView::drawEmptyText(QPainter& painter) {
    const QRectF view = bounds();
    QFont font = QGuiApplication::font();
    font.setPixelSize(15);
    const QFontMetricsF metrics(font);
    // The huge rectangle keeps the text from wrapping, so only its own line break counts in the
    // measured size.
    const QSizeF size =
        metrics.boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::AlignHCenter, emptyText).size();
    const QRectF box(view.center().x() - size.width() / 2, view.center().y() - size.height() / 2,
                     size.width(), size.height());
    painter.save();
    // Under the flipped painter the text would come out upside down. Moving to the box's upper
    // edge and flipping again makes it run downwards from there.
    painter.translate(box.x(), box.y() + box.height());
    painter.scale(1, -1);
    painter.setFont(font);
    painter.setPen(QColor::fromRgbF(0.75f, 0.75f, 0.75f, 1.0f));
    painter.drawText(QRectF(QPointF(0, 0), box.size()), Qt::AlignHCenter | Qt::AlignTop, emptyText);
    painter.restore();
}

// Keeps at most one render in flight. Requests made meanwhile collapse into renderPending_, and
// runRender then schedules one more with the camera as it is by then. Camera, files and scale are
// copied here, so the job works on a fixed snapshot.
void MurvaleWallView::scheduleRender() {
    if (!isRunning_) return;
    const QRectF view = bounds();
    const double x = camX_, y = camY_;
    const QStringList files = coverFiles_;
    const double scale = backingScale();
    {
        std::lock_guard lock(stateLock_);
        if (renderInFlight_) {
            renderPending_ = true;
            return;
        }
        renderInFlight_ = true;
    }
    renderQueue_->async([this, view, x, y, files, scale] { runRender(view, x, y, files, scale); });
}

void MurvaleWallView::runRender(QRectF view, double x, double y, QStringList files, double scale) {
    // The slow part runs without stateLock_, so draw can go on showing the old bitmap.
    const std::optional<WallRenderResult> result = renderWall(view, x, y, files, scale);
    bool pending;
    {
        std::lock_guard lock(stateLock_);
        renderInFlight_ = false;
        // After a stop the result is dropped, but the in-flight flag is already cleared, so a
        // later start can render again.
        if (!isRunning_) {
            renderPending_ = false;
            return;
        }
        pending = renderPending_;
        renderPending_ = false;
        if (result) {
            wallImage_ = result->img;
            wallOriginX_ = result->originX;
            wallOriginY_ = result->originY;
            wallSizePts_ = result->sizePts;
            // The anchor is the camera position the bitmap was made for, not the present one,
            // because its spare width is measured from there.
            anchorCamX_ = x;
            anchorCamY_ = y;
            renderedForSize_ = view.size();
            renderFailStreak_ = 0;
            useTilesFallback_ = false;
        } else if (!files.isEmpty() && view.width() > 10 && view.height() > 10) {
            // Two failures in a row switch to drawing tiles, and one success resets the count. An
            // empty list or a tiny view does not count as a failure.
            if (++renderFailStreak_ >= 2) useTilesFallback_ = true;
        }
    }
    // A failed render is not repeated from here; the next attempt is left to the animation tick.
    const bool again = pending && result.has_value();
    postToMain([this, again] {
        setNeedsDisplay();
        if (again) scheduleRender();
    });
}

// Renders whole tiles, starting at the one that holds the camera's corner, and returns that tile's
// origin in points. It needs only its arguments and the locked thumbnail cache, which suits the
// render queue.
std::optional<WallRenderResult> MurvaleWallView::renderWall(QRectF view, double x, double y,
                                                            const QStringList& files,
                                                            double scale) {
    const double rowH = view.height() / rowsAcross;
    if (rowH <= 10 || view.width() <= 10 || files.isEmpty()) return std::nullopt;
    const double tileW = rowH * 480 / 420;
    const qint64 c0 = qint64(std::floor(x / tileW));
    const qint64 r0 = qint64(std::floor(y / rowH));
    // The extra 1.1 tiles let the camera travel one tile before the next render is due, with 0.1
    // tile, or 4 seconds of drift, left to finish it. A view of 1000 points with 240-point tiles
    // at x 0 needs 1264 / 240, so 6 columns.
    const qint64 c1 = qint64(std::ceil((x + view.width() + 1.1 * tileW) / tileW));
    const qint64 r1 = qint64(std::ceil((y + view.height()) / rowH));
    const qint64 cols = c1 - c0;
    const qint64 rows = r1 - r0;

    // Pixels per point, limited so that a tile is at most 576 pixels wide. A 240-point tile allows
    // 2.4: a scale of 2 is kept, a scale of 3 is reduced.
    const double ppp = std::min(576 / tileW, scale);
    const double wide = ppp * tileW * double(cols);
    const double high = ppp * rowH * double(rows);
    // Refuses what no image could hold before converting to int.
    if (!(wide >= 1 && high >= 1 && wide < 1 << 20 && high < 1 << 20)) return std::nullopt;
    const int W = int(wide);
    const int H = int(high);

    // Opaque, in the window's own pixel format: each frame copies it without converting.
    QImage bitmap(W, H, QImage::Format_RGB32);
    if (bitmap.isNull()) return std::nullopt;
    bitmap.fill(Qt::black);
    const QImage caseImage = caseTemplate();
    // Dividing the truncated size again makes the tiles fill the bitmap exactly. Five columns over
    // 1000.6 pixels give W = 1000 and tiles of 200, not 200.12.
    const double tw = double(W) / double(cols);
    const double th = double(H) / double(rows);
    const qint64 n = files.size();
    {
        // The inner scope ends the painter before the bitmap is handed out.
        QPainter painter(&bitmap);
        if (!painter.isActive()) return std::nullopt;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.translate(0, H);
        painter.scale(1, -1);
        for (qint64 i = 0; i < rows; ++i) {
            for (qint64 j = 0; j < cols; ++j) {
                const qint64 k = coverIndex(c0 + j, r0 + i, n);
                QString used;
                QImage thumbnail;
                // Unlike drawTiles, thumbCG decodes a missing thumbnail on the spot, so a finished
                // bitmap has gaps only where three covers in a row gave no image.
                for (qint64 step = 0; step < 3 && thumbnail.isNull(); ++step) {
                    used = files.at((k + step) % n);
                    thumbnail = thumbCG(used);
                }
                if (thumbnail.isNull()) continue;
                WallTile::draw(painter, QRectF(double(j) * tw, double(i) * th, tw, th), 0.95,
                               thumbnail, spineColor(used), caseImage);
            }
        }
    }
    const QSizeF size(tileW * double(cols), rowH * double(rows));
    return WallRenderResult{bitmap, double(c0) * tileW, double(r0) * rowH, size};
}
