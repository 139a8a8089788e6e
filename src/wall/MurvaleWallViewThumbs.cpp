/*
 * Turns cover files into small images and keeps them, with their spine colours, in a
 * least-recently-used cache. thumbCG loads on the calling thread and serves both renderWall and
 * the prefetch jobs; requestPrefetch queues one file and prefetchWindow those around the camera.
 * thumbLock_ guards the cache, its order, the bad files and the jobs in flight, and is released
 * while a cover is decoded.
 */
#include "wall/MurvaleWallView.h"

#include "wall/SpineColor.h"

#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The cover at most `longest` pixels on its longer side, turned as its orientation says.
// Decided by content: a cover may be PNG or JPEG whatever its name says.
QImage decodeThumbnail(const QString& path, int longest) {
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && std::max(size.width(), size.height()) > longest) {
        // Scaling inside the reader avoids keeping the full-size picture. A 10000 x 10 strip
        // limited to 500 would come to 500 x 0, so each side is raised to at least 1.
        QSize scaled = size.scaled(longest, longest, Qt::KeepAspectRatio);
        reader.setScaledSize(scaled.expandedTo(QSize(1, 1)));
    }
    QImage image = reader.read();
    if (image.isNull()) return {};
    // Catches images whose size the reader could not tell before reading.
    if (std::max(image.width(), image.height()) > longest)
        image = image.scaled(longest, longest, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    image.setDevicePixelRatio(1);
    // The two formats the painter draws fastest.
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                         : QImage::Format_RGB32);
}

} // namespace

// Decoding happens between two locked sections, so other threads can use the cache meanwhile. Two
// of them may decode the same file; the later insert then replaces the earlier entry.
QImage MurvaleWallView::thumbCG(const QString& path) {
    {
        std::lock_guard lock(thumbLock_);
        const auto cached = cgThumbs_.constFind(path);
        if (cached != cgThumbs_.constEnd()) {
            touchThumbOrder(path);
            return *cached;
        }
        if (badFiles_.contains(path)) return {};
    }

    const QImage thumbnail = decodeThumbnail(path, thumbPixel);

    std::lock_guard lock(thumbLock_);
    if (thumbnail.isNull()) {
        // Remembering the failure keeps the file from being opened again for each tile and frame
        // that wants it.
        badFiles_.insert(path);
        return {};
    }
    cgThumbs_.insert(path, thumbnail);
    spineColors_.insert(path, SpineColor::of(thumbnail));
    touchThumbOrder(path);
    // The colour leaves together with its thumbnail. The image being returned shares its pixels,
    // so it stays valid even after its own entry is evicted.
    while (cgThumbs_.size() > thumbCap && !thumbOrder_.isEmpty()) {
        const QString oldest = thumbOrder_.takeFirst();
        cgThumbs_.remove(oldest);
        spineColors_.remove(oldest);
    }
    return thumbnail;
}

// The caller must hold thumbLock_. Removing before appending keeps each path in the list once,
// with the oldest use at the front.
void MurvaleWallView::touchThumbOrder(const QString& path) {
    thumbOrder_.removeOne(path);
    thumbOrder_.append(path);
}

QColor MurvaleWallView::spineColor(const QString& path) {
    std::lock_guard lock(thumbLock_);
    return spineColors_.value(path, SpineColor::fallback());
}

QImage MurvaleWallView::caseTemplate() {
    std::lock_guard lock(thumbLock_);
    if (caseTried_) return caseCG_;
    // Set before reading, so a missing or unreadable file is tried once and a null image is
    // returned from then on.
    caseTried_ = true;
    QImage image = QImageReader(caseTemplatePath_).read();
    if (!image.isNull()) {
        image.setDevicePixelRatio(1);
        caseCG_ = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    return caseCG_;
}

void MurvaleWallView::requestPrefetch(const QString& path) {
    {
        std::lock_guard lock(thumbLock_);
        if (cgThumbs_.contains(path) || badFiles_.contains(path) ||
            prefetchInFlight_.contains(path))
            return;
        // Marks the file as under way, so repeated frames do not queue it again. Every way out of
        // the job removes the mark.
        prefetchInFlight_.insert(path);
    }
    prefetchQueue_->async([this, path] {
        // The view may have stopped while the job was queued. Clearing the mark lets a later run
        // request the cover again.
        if (!isRunning_) {
            std::lock_guard lock(thumbLock_);
            prefetchInFlight_.remove(path);
            return;
        }
        const QImage thumbnail = thumbCG(path);
        {
            std::lock_guard lock(thumbLock_);
            prefetchInFlight_.remove(path);
        }
        if (!thumbnail.isNull() && isRunning_) postToMain([this] { setNeedsDisplay(); });
    });
}

// Lists each file in the window once, however many tiles show it, and queues it in the order the
// entrance will reveal it.
void MurvaleWallView::prefetchWindow() {
    const QRectF view = bounds();
    if (coverFiles_.isEmpty() || view.height() <= 10) return;

    const double rowH = view.height() / rowsAcross;
    const double tileW = rowH * 480 / 420;
    const qint64 r0 = qint64(std::floor(camY_ / rowH));
    const qint64 c0 = qint64(std::floor(camX_ / tileW));
    const qint64 cols = qint64(std::ceil(view.width() / tileW));
    const qint64 n = coverFiles_.size();

    struct Entry {
        QString file;
        qint64 seq;
        double delay;
    };
    std::vector<Entry> table;
    QHash<QString, size_t> slot;
    QSet<QString> visible;
    for (qint64 row = r0; row <= r0 + 6; ++row) {
        for (qint64 col = c0; col <= c0 + cols + 2; ++col) {
            qint64 i = (col * 5 - row) % n;
            if (i < 0) i += n;
            const QString& file = coverFiles_.at(i);
            const QRectF tile(double(col) * tileW - camX_, double(row) * rowH - camY_, tileW, rowH);
            if (tile.intersects(view)) visible.insert(file);
            const auto found = slot.constFind(file);
            if (found == slot.constEnd()) {
                slot.insert(file, table.size());
                table.push_back({file, i, entranceSeed(file) * entranceDelayMaxSeconds});
            } else if (i < table[*found].seq) {
                table[*found].seq = i;
            }
        }
    }
    // drawTiles uses the same delay, so covers that fade in first are also decoded first. Equal
    // delays keep their grid order.
    std::stable_sort(table.begin(), table.end(),
                     [](const Entry& a, const Entry& b) { return a.delay < b.delay; });
    // All visible covers go ahead of those in the margin, whatever their delays.
    for (const Entry& entry : table) {
        if (visible.contains(entry.file)) requestPrefetch(entry.file);
    }
    for (const Entry& entry : table) {
        if (!visible.contains(entry.file)) requestPrefetch(entry.file);
    }
}
