// The tray item alone, with the picture given and a rate title, for a test to look at in a real
// tray; with a colour "r,g,b" the picture shows tinted in it, as the notice icon does. It runs
// until it is ended.
#include "app/TrayStatusItem.h"

#include <QApplication>
#include <QPainter>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Its windows carry the program's name, as the program's own would.
    QApplication::setApplicationName(QStringLiteral("Murvale"));
    if (argc < 3) {
        std::fprintf(stderr, "usage: tray-item <picture> <title> [r,g,b]\n");
        return 2;
    }
    QImage picture = QImage(QString::fromLocal8Bit(argv[1]))
                         .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull()) {
        std::fprintf(stderr, "no picture at %s\n", argv[1]);
        return 2;
    }
    // As the program loads it: 18 points high.
    picture.setDevicePixelRatio(picture.height() / 18.0);
    TrayStatusItem item;
    StatusItem::Button* button = item.button();
    button->image = picture;
    button->imageIsTemplate = true;
    if (argc > 3) {
        const QStringList rgb = QString::fromLocal8Bit(argv[3]).split(u',');
        if (rgb.size() != 3) {
            std::fprintf(stderr, "no colour in %s\n", argv[3]);
            return 2;
        }
        QPainter tint(&picture);
        tint.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        tint.fillRect(QRectF(QPointF(0, 0), picture.deviceIndependentSize()),
                      QColor(rgb[0].toInt(), rgb[1].toInt(), rgb[2].toInt()));
        tint.end();
        button->image = picture;
        button->imageIsTemplate = false;
    }
    button->title = QString::fromLocal8Bit(argv[2]);
    item.buttonChanged();
    return app.exec();
}
