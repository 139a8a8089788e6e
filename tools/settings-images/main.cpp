// Draws the settings page's pictures: its icon (a record on a green tile) and five feature
// pictures, one per feature of the program.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>

namespace {

const QColor green(0x3E, 0x7C, 0x4F);
const QColor deepGreen(0x24, 0x4E, 0x31);
const QColor paper(0xF5, 0xF5, 0xF7);
const QColor ink(0x1D, 0x1D, 0x1F);
const QColor amber(0xB2, 0x6A, 0x21);

// Reports a failure and returns it rather than ending the program, so the caller can go on with
// the other pictures. A quality of -1 means the format's default.
bool save(const QImage& image, const QString& path, const char* format, int quality = -1) {
    if (!image.save(path, format, quality)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// Paints from the back to the front: disc, grooves, label, hole. Sizes are fractions of the
// radius, so the same record works at 40 in the icon and at 150 in a feature picture. It leaves
// the painter without a pen and with the paper brush, so callers set their own brush afterwards.
void record(QPainter& p, QPointF centre, double radius) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x17, 0x17, 0x18));
    p.drawEllipse(centre, radius, radius);
    // Without this each groove would be filled as a disc over the one before.
    p.setBrush(Qt::NoBrush);
    // Seven grooves, from 0.42 to 0.90 of the radius: they begin outside the label, which ends at
    // 0.34, and the next step, 0.98, is past the limit.
    for (double r = radius * 0.42; r < radius * 0.95; r += radius * 0.08) {
        p.setPen(QPen(QColor(255, 255, 255, 34), radius * 0.012));
        p.drawEllipse(centre, r, r);
    }
    QRadialGradient label(centre, radius * 0.34);
    label.setColorAt(0, QColor(0x8F, 0xC9, 0x9C));
    label.setColorAt(1, green);
    p.setPen(Qt::NoPen);
    p.setBrush(label);
    p.drawEllipse(centre, radius * 0.34, radius * 0.34);
    p.setBrush(paper);
    p.drawEllipse(centre, radius * 0.05, radius * 0.05);
}

QImage icon() {
    QImage image(120, 120, QImage::Format_ARGB32_Premultiplied);
    // The corners outside the rounded tile keep this transparency, which is why the image has an
    // alpha channel.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient tile(0, 0, 0, 120);
    tile.setColorAt(0, QColor(0x58, 0xA6, 0x6C));
    tile.setColorAt(1, deepGreen);
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(0, 0, 120, 120), 27, 27);
    record(p, QPointF(60, 60), 40);
    return image;
}

// A feature picture: a soft background and the feature's motif.
QImage feature(int which) {
    // Numbers 1 to 4 have cases of their own and any other number gets the tuning curve, which is
    // how 5 is drawn.
    const int w = 720, h = 480;
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient ground(0, 0, w, h);
    ground.setColorAt(0, paper);
    ground.setColorAt(1, QColor(0xE3, 0xEE, 0xE6));
    p.fillRect(image.rect(), ground);
    // The filled shapes below rely on having no outline. A case that strokes a line sets a pen and
    // takes it away again before filling its dots.
    p.setPen(Qt::NoPen);

    switch (which) {
    case 1: { // An introduction beside the album it tells of.
        record(p, QPointF(230, 240), 150);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(400, 110, 250, 260), 18, 18);
        p.setBrush(QColor(0xD9, 0xDC, 0xDF));
        // Seven bars of text, 30 apart, from y = 145 to y = 325; the last is shorter, like the end
        // of a paragraph.
        for (int i = 0; i < 7; ++i)
            p.drawRoundedRect(QRectF(428, 145 + i * 30, i == 6 ? 120 : 194, 12), 6, 6);
        break;
    }
    case 2: { // A shelf of recommended covers.
        const QColor covers[] = {green, amber, QColor(0x3A, 0x5A, 0x8C), QColor(0x8C, 0x3A, 0x4E)};
        // Covers 120 wide at steps of 140 leave gaps of 20. Odd ones sit 20 higher, and the circle
        // takes the same offset to stay centred: 90 + 60 = 150 across, 140 + 60 = 200 down.
        for (int i = 0; i < 4; ++i) {
            p.setBrush(covers[i]);
            p.drawRoundedRect(QRectF(90 + i * 140, 140 - (i % 2) * 20, 120, 120), 10, 10);
            p.setBrush(QColor(255, 255, 255, 70));
            p.drawEllipse(QPointF(150 + i * 140, 200 - (i % 2) * 20), 34, 34);
        }
        p.setBrush(QColor(0xC9, 0xCF, 0xCB));
        p.drawRoundedRect(QRectF(70, 300, 580, 14), 7, 7);
        break;
    }
    case 3: { // Two sample grids meeting: the output following the track's rate.
        p.setPen(QPen(green, 8, Qt::SolidLine, Qt::RoundCap));
        QPainterPath wave;
        for (int x = 60; x <= 660; x += 4) {
            // Three full periods across 600 units, under a bell-shaped envelope centred on x =
            // 360. At both ends the envelope is down to about a quarter and the sine is at zero,
            // so the wave starts and ends on y = 240.
            const double y = 240 + 110 * std::sin((x - 60) / 600.0 * 6 * M_PI) *
                                       std::exp(-std::pow((x - 360) / 260.0, 2));
            // The first point must move, or the path would begin with a line from the origin.
            x == 60 ? wave.moveTo(x, y) : wave.lineTo(x, y);
        }
        // No brush has been set so far in this case, so the path is stroked only; with a brush its
        // area would be filled as well.
        p.drawPath(wave);
        p.setPen(Qt::NoPen);
        p.setBrush(amber);
        for (int x = 80; x <= 640; x += 40)
            p.drawEllipse(QPointF(x, 400), 6, 6);
        break;
    }
    case 4: { // A spectrum with its ceiling.
        for (int i = 0; i < 24; ++i) {
            // The decay is multiplied by a ripple between 0.5 and 1, so a bar never drops to zero.
            // The first is 300 high, and its top is at 400 - 300 = 100.
            const double level = 300 * std::exp(-i / 14.0) * (0.75 + 0.25 * std::cos(i * 1.7));
            p.setBrush(i < 18 ? green : QColor(0xC9, 0xCF, 0xCB));
            p.drawRoundedRect(QRectF(80 + i * 24, 400 - level, 16, level), 4, 4);
        }
        p.setPen(QPen(amber, 4, Qt::DashLine));
        // Drawn after the bars so that it stays visible across the first one, which rises 20 above
        // it.
        p.drawLine(QPointF(60, 120), QPointF(660, 120));
        break;
    }
    default: { // A tuning curve over a flat line.
        p.setPen(QPen(QColor(0xC9, 0xCF, 0xCB), 4));
        p.drawLine(QPointF(60, 240), QPointF(660, 240));
        p.setPen(QPen(green, 10, Qt::SolidLine, Qt::RoundCap));
        QPainterPath curve;
        curve.moveTo(60, 200);
        // The two pieces meet at (380, 250) with control points on nearly one straight line, so
        // the join shows no kink.
        curve.cubicTo(200, 120, 260, 300, 380, 250);
        curve.cubicTo(480, 210, 560, 330, 660, 300);
        p.drawPath(curve);
        p.setPen(Qt::NoPen);
        p.setBrush(amber);
        // The middle dot marks that join. The positions are written out, not computed, so a change
        // to the curve means moving them too.
        for (const QPointF at : {QPointF(160, 166), QPointF(380, 250), QPointF(580, 308)})
            p.drawEllipse(at, 14, 14);
        break;
    }
    }
    return image;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: murvale-settings-images <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    bool ok = save(icon(), folder + QStringLiteral("/settings_icon.png"), "PNG");
    // save() stands before `&& ok`, so one failure does not skip the pictures after it; the exit
    // status still reports it. The folder must exist already, as saving does not create it.
    for (int i = 1; i <= 5; ++i)
        ok = save(feature(i), folder + QStringLiteral("/feat-%1.jpg").arg(i), "JPG", 85) && ok;
    return ok ? 0 : 1;
}
