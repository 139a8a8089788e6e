// Draws the program's pictures: the panel icon, the disc and the jewel case of the popover and
// the three platform icons. Each is drawn at three times its size in points, so it stays sharp
// on dense screens.
#include <QConicalGradient>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>
#include <functional>

namespace {

// The canvas sizes and the painter both use this factor, so the drawing code works in points
// throughout. An 18 by 18 icon comes out as 54 by 54 pixels.
constexpr double scale = 3;

// Fractional sizes are rounded to whole pixels: 12.46 points gives 37.38 and so 37 pixels. The
// fill is needed because a new QImage holds uninitialised memory, which would show wherever
// nothing is drawn.
QImage canvas(double width, double height) {
    QImage image(qRound(width * scale), qRound(height * scale),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A failure is reported and returned rather than ending the program, so the caller can go on with
// the other pictures. The ".png" suffix also selects the format QImage writes.
bool save(const QImage& image, const QString& folder, const QString& name) {
    const QString path = folder + u'/' + name + QStringLiteral(".png");
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// The scaling applies to pen widths too, so a 0.5 pen is 1.5 pixels wide. The painter lives only
// in this function, which ends its work on the image before the caller returns or saves it.
void paint(QImage& image, const std::function<void(QPainter&)>& draw) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    draw(painter);
}

// A quaver: head, stem and flag, about `size` high, its head's centre at `at`.
QPainterPath noteShape(QPointF at, double size) {
    QPainterPath path;
    const double head = size * 0.34;
    path.addEllipse(QPointF(at.x(), at.y()), head * 0.62, head * 0.46);
    const double stemX = at.x() + head * 0.5;
    path.addRect(QRectF(stemX, at.y() - size * 0.78, size * 0.09, size * 0.78));
    QPainterPath flag;
    // The flag leaves the stem's top, swings out to its tip and returns to the stem lower down. At
    // size 10 it starts 7.8 above the head's centre, has its tip 2 above it and 2.6 right of the
    // stem's left edge, and comes back at 5.6.
    flag.moveTo(stemX, at.y() - size * 0.78);
    flag.cubicTo(stemX + size * 0.34, at.y() - size * 0.62, stemX + size * 0.42,
                 at.y() - size * 0.42, stemX + size * 0.26, at.y() - size * 0.2);
    flag.cubicTo(stemX + size * 0.3, at.y() - size * 0.42, stemX + size * 0.2, at.y() - size * 0.52,
                 stemX, at.y() - size * 0.56);
    flag.closeSubpath();
    return path.united(flag);
}

// The panel icon: a disc with a leaf of mint on its rim, black on transparent (a template the
// panel tints).
QImage menubarMint() {
    QImage image = canvas(18, 18);
    paint(image, [](QPainter& p) {
        QPainterPath disc;
        disc.addEllipse(QPointF(8.2, 9.8), 7.4, 7.4);
        QPainterPath hole;
        hole.addEllipse(QPointF(8.2, 9.8), 2.1, 2.1);
        QPainterPath groove;
        groove.addEllipse(QPointF(8.2, 9.8), 5.0, 5.0);
        QPainterPath grooveInner;
        grooveInner.addEllipse(QPointF(8.2, 9.8), 4.2, 4.2);
        // The groove is cut as a ring, not as a full circle, so the disc stays solid from 2.1 to
        // 4.2 and from 5.0 to 7.4 around the centre.
        QPainterPath shape = disc.subtracted(hole).subtracted(groove.subtracted(grooveInner));
        QPainterPath leaf;
        leaf.moveTo(12.2, 6.4);
        leaf.cubicTo(12.6, 2.6, 15.2, 0.9, 17.6, 0.6);
        leaf.cubicTo(17.8, 3.4, 16.2, 6.2, 12.2, 6.4);
        leaf.closeSubpath();
        QPainterPath gap;
        gap.addEllipse(QPointF(14.6, 3.6), 3.6, 3.6);
        // The gap has to be cut before the leaf is added. It clears the rim around the leaf, and
        // in the other order it would cut away most of the leaf as well.
        shape = shape.subtracted(gap).united(leaf);
        p.fillPath(shape, Qt::black);
    });
    return image;
}

// The compact disc behind the cover ring: a silver rim and a clear hub around the hole, the
// hole's centre at (42, 41) from the top (47 from the bottom of an 88 high view).
QImage discBacking() {
    QImage image = canvas(84, 88);
    paint(image, [](QPainter& p) {
        const QPointF centre(42, 41);
        QPainterPath shadow;
        // The offset shadow just fits: 42 + 0.8 + 41.2 reaches 84, the full width of the canvas. A
        // larger offset or radius would be clipped on the right.
        shadow.addEllipse(centre + QPointF(0.8, 1.4), 41.2, 41.2);
        p.fillPath(shadow, QColor(0, 0, 0, 46));
        // The first and last stops share one colour, so the sweep closes without a visible seam at
        // its starting angle of 30 degrees.
        QConicalGradient sheen(centre, 30);
        sheen.setColorAt(0.0, QColor(214, 218, 224));
        sheen.setColorAt(0.12, QColor(246, 232, 238));
        sheen.setColorAt(0.25, QColor(206, 212, 220));
        sheen.setColorAt(0.4, QColor(226, 244, 240));
        sheen.setColorAt(0.55, QColor(200, 206, 214));
        sheen.setColorAt(0.7, QColor(240, 236, 220));
        sheen.setColorAt(0.85, QColor(210, 216, 226));
        sheen.setColorAt(1.0, QColor(214, 218, 224));
        QPainterPath disc;
        disc.addEllipse(centre, 41, 41);
        QPainterPath hole;
        hole.addEllipse(centre, 7.2, 7.2);
        p.fillPath(disc.subtracted(hole), sheen);
        QPainterPath hub;
        hub.addEllipse(centre, 16.5, 16.5);
        // The hub is slightly see-through, so a little of the sheen beneath it remains visible. It
        // must therefore be painted after the disc.
        p.fillPath(hub.subtracted(hole), QColor(236, 238, 242, 230));
        p.setPen(QPen(QColor(150, 156, 166), 0.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(centre, 40.8, 40.8);
        p.drawEllipse(centre, 16.5, 16.5);
        p.setPen(QPen(QColor(170, 176, 186), 0.4));
        // With a 0.4 pen this circle covers the radii 7.2 to 7.6, so its inner edge meets the edge
        // of the hole exactly.
        p.drawEllipse(centre, 7.4, 7.4);
    });
    return image;
}

// The spindle that sits in the hole.
QImage discSpindle() {
    QImage image = canvas(12.46, 12.46);
    paint(image, [](QPainter& p) {
        const QPointF centre(6.23, 6.23);
        // The gradient's centre lies up and to the left of the spindle's, which puts the highlight
        // there. The far edge is about 8.2 from it, past the 7.5 radius, and so keeps the darkest
        // colour.
        QRadialGradient metal(centre - QPointF(1.6, 1.6), 7.5);
        metal.setColorAt(0, QColor(250, 250, 252));
        metal.setColorAt(0.6, QColor(186, 190, 198));
        metal.setColorAt(1, QColor(120, 126, 136));
        p.setPen(QPen(QColor(96, 100, 110), 0.4));
        p.setBrush(metal);
        // The radius and half the pen make 6.1, which stays inside the 6.23 half width of the
        // canvas.
        p.drawEllipse(centre, 5.9, 5.9);
        p.setBrush(QColor(70, 74, 82));
        p.setPen(Qt::NoPen);
        p.drawEllipse(centre, 1.5, 1.5);
    });
    return image;
}

// The jewel case: clear plastic with a hinge strip on the left, where the spine colour is laid
// over it in hard light.
QImage caseBacking() {
    QImage image = canvas(100, 87.8);
    paint(image, [](QPainter& p) {
        // The inset leaves room for the outline: half of the 0.6 pen reaches from 0.1 to 99.9
        // across and from 0.1 to 87.7 down.
        const QRectF body(0.4, 0.4, 99.2, 87.0);
        QLinearGradient plastic(body.topLeft(), body.bottomRight());
        plastic.setColorAt(0, QColor(250, 251, 253, 235));
        plastic.setColorAt(0.5, QColor(232, 235, 240, 225));
        plastic.setColorAt(1, QColor(244, 246, 249, 235));
        p.setPen(QPen(QColor(170, 176, 186), 0.6));
        p.setBrush(plastic);
        p.drawRoundedRect(body, 2.4, 2.4);
        // The hinge, mid grey so that hard light keeps the spine colour's own lightness.
        QLinearGradient hinge(QPointF(1.07, 0), QPointF(8.67, 0));
        hinge.setColorAt(0, QColor(112, 112, 112));
        hinge.setColorAt(0.45, QColor(150, 150, 150));
        hinge.setColorAt(1, QColor(118, 118, 118));
        p.setPen(Qt::NoPen);
        p.setBrush(hinge);
        // The strip runs from 1.07 to 8.67 across, the same span as its gradient. Move both
        // together, or the shading no longer fits the strip.
        p.drawRect(QRectF(1.07, 1.73, 7.6, 83.87));
        p.setPen(QPen(QColor(255, 255, 255, 170), 0.5));
        // This light line and the dark one at 11 lie side by side, so together they read as a
        // raised edge next to the hinge.
        p.drawLine(QPointF(10.2, 1.2), QPointF(10.2, 86.6));
        p.drawLine(QPointF(12, 0.9), QPointF(97.8, 0.9));
        p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
        p.drawLine(QPointF(11, 1.2), QPointF(11, 86.6));
    });
    return image;
}

// The two colours run from top to bottom. With `disc` set the white sign is a ring and a dot,
// otherwise a quaver.
QImage platformIcon(const QColor& from, const QColor& to, bool disc) {
    QImage image = canvas(18, 18);
    paint(image, [&](QPainter& p) {
        QLinearGradient fill(QPointF(0, 0), QPointF(0, 18));
        fill.setColorAt(0, from);
        fill.setColorAt(1, to);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(0.5, 0.5, 17, 17), 4.2, 4.2);
        if (disc) {
            QPainterPath ring;
            ring.addEllipse(QPointF(9, 9.4), 5.6, 5.6);
            QPainterPath inner;
            inner.addEllipse(QPointF(9, 9.4), 3.9, 3.9);
            QPainterPath dot;
            dot.addEllipse(QPointF(9, 9.4), 1.5, 1.5);
            // The white parts are the band between the radii 3.9 and 5.6 and the dot of 1.5; the
            // background colour shows between them.
            p.fillPath(ring.subtracted(inner).united(dot), Qt::white);
        } else {
            p.fillPath(noteShape(QPointF(7.6, 12.6), 10), Qt::white);
        }
    });
    return image;
}

} // namespace

int main(int argc, char* argv[]) {
    // Qt takes the options it knows out of the arguments here, so the count checked below covers
    // only what is left.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: murvale-bundle-images <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // An existing folder is fine. If it cannot be created, the saves below fail and report it.
    QDir().mkpath(folder);
    bool ok = save(menubarMint(), folder, QStringLiteral("menubar_mint"));
    // The save stands before `&& ok`, so it runs even after an earlier failure. One run then names
    // every picture that could not be written, and the exit code is 1 if there was any.
    ok = save(discBacking(), folder, QStringLiteral("disc_backing")) && ok;
    ok = save(discSpindle(), folder, QStringLiteral("disc_spindle")) && ok;
    ok = save(caseBacking(), folder, QStringLiteral("case_backing")) && ok;
    ok = save(platformIcon(QColor(252, 92, 112), QColor(232, 36, 64), false), folder,
              QStringLiteral("platform_am")) &&
         ok;
    ok = save(platformIcon(QColor(64, 206, 134), QColor(26, 170, 96), false), folder,
              QStringLiteral("platform_qq")) &&
         ok;
    ok = save(platformIcon(QColor(238, 60, 60), QColor(200, 16, 30), true), folder,
              QStringLiteral("platform_netease")) &&
         ok;
    return ok ? 0 : 1;
}
