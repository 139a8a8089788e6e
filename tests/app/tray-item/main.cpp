// The tray item alone, with the picture given and a rate title, for a test to look at in a real
// tray. It runs until it is ended.
#include "app/TrayStatusItem.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Its windows carry the program's name, as the program's own would.
    QApplication::setApplicationName(QStringLiteral("Murvale"));
    if (argc < 3) {
        std::fprintf(stderr, "usage: tray-item <picture> <title>\n");
        return 2;
    }
    QImage picture(QString::fromLocal8Bit(argv[1]));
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
    button->title = QString::fromLocal8Bit(argv[2]);
    item.buttonChanged();
    return app.exec();
}
