/*
 * Lays out and paints one tile from fractions of its rectangle, so it scales to any size. draw()
 * stacks the layers from back to front: case, tinted spine, cover, sheen. Rectangles are y-up, so
 * QRectF's y is the lower edge on screen.
 */
#include "wall/WallTile.h"

#include <QLinearGradient>
#include <QPainter>

namespace WallTile {

namespace {

QRectF place(const QRectF& t, double left, double bottom, double width, double height) {
    return QRectF(t.x() + left * t.width(), t.y() + bottom * t.height(), width * t.width(),
                  height * t.height());
}

} // namespace

QRectF caseRect(const QRectF& tile) {
    return place(tile, 0.02083, 0.02024, 0.95833, 0.95952);
}
QRectF spineRect(const QRectF& tile) {
    return place(tile, 0.03958, 0.05238, 0.0625, 0.89286);
}
QRectF coverRect(const QRectF& tile) {
    return place(tile, 0.13125, 0.04048, 0.80417, 0.91905);
}

// Moves the origin to the top edge and flips y back. With y = 10 and height 50, image row 0 lands
// at 60 and the last row ends at 10.
void drawUpright(QPainter& painter, const QRectF& rect, const QImage& image) {
    painter.save();
    painter.translate(rect.x(), rect.y() + rect.height());
    painter.scale(1, -1);
    painter.drawImage(QRectF(0, 0, rect.width(), rect.height()), image);
    painter.restore();
}

void draw(QPainter& painter, const QRectF& tile, double opacity, const QImage& thumbnail,
          const QColor& spine, const QImage& caseImage) {
    if (!caseImage.isNull()) {
        painter.save();
        painter.setOpacity(opacity);
        drawUpright(painter, caseRect(tile), caseImage);
        painter.restore();
        painter.save();
        painter.setOpacity(opacity);
        // Hard light mixes the colour with what is already painted, so the case must be drawn
        // first; without a case image the spine is left out too.
        painter.setCompositionMode(QPainter::CompositionMode_HardLight);
        painter.fillRect(spineRect(tile), spine);
        painter.restore();
    }

    painter.save();
    painter.setOpacity(opacity);
    const QRectF cover = coverRect(tile);
    drawUpright(painter, cover, thumbnail);
    // From the cover's top left to its bottom right; y grows upwards, so the top is y + h.
    QLinearGradient sheen(cover.left(), cover.y() + cover.height(), cover.right(), cover.y());
    // White fades from 13% at the top left to nothing at 60% of the way, about 6.5% at the 30%
    // point, and is scaled by `opacity` as well.
    sheen.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.13f));
    sheen.setColorAt(0.6, QColor::fromRgbF(1, 1, 1, 0));
    sheen.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0));
    painter.fillRect(cover, sheen);
    painter.restore();
}

} // namespace WallTile
