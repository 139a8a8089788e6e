#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>

class QPainter;

// One jewel-case tile. Rectangles are in the wall's y-up coordinates: the painter maps y up
// and images are turned upright as they are drawn.
namespace WallTile {

// Tile layout inside a tile rectangle (x, y, w, h), y being its bottom edge.
QRectF caseRect(const QRectF& tile);
QRectF spineRect(const QRectF& tile);
QRectF coverRect(const QRectF& tile);

// Draws `image` filling `rect` the right way up under a y-up painter.
void drawUpright(QPainter& painter, const QRectF& rect, const QImage& image);

// Case (when there is one) and its spine in hard light, then the cover with its sheen, all at
// `opacity`.
void draw(QPainter& painter, const QRectF& tile, double opacity, const QImage& thumbnail,
          const QColor& spine, const QImage& caseImage);

} // namespace WallTile
