#include "app/TrayStatusItem.h"

#include <gtest/gtest.h>

#include <QPainter>

namespace {

// The bounds of a picture's pixels that are not transparent.
QRect opaqueArea(const QImage& image) {
    QRect area;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) area |= QRect(x, y, 1, 1);
    return area;
}

QImage filled(int width, int height, double ratio = 1) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor(200, 40, 40));
    image.setDevicePixelRatio(ratio);
    return image;
}

} // namespace

TEST(TrayStatusItem, TheTitleGoesToTheTooltipAndNeverIntoThePicture) {
    TrayStatusItem item;
    StatusItem::Button* button = item.button();
    button->image = filled(54, 54, 3);
    button->imageIsTemplate = true;
    item.buttonChanged();
    const QImage bare = item.tray().icon().pixmap(QSize(22, 22)).toImage();
    EXPECT_EQ(item.tray().toolTip(), QStringLiteral("Murvale"));

    button->title = QStringLiteral(" 44.1");
    item.buttonChanged();
    EXPECT_EQ(item.tray().toolTip(), QStringLiteral("Murvale 44.1"));
    const QImage titled = item.tray().icon().pixmap(QSize(22, 22)).toImage();
    EXPECT_EQ(titled, bare);
    EXPECT_EQ(opaqueArea(titled), QRect(0, 0, 22, 22));
}

// Whatever the image's density and proportions, it takes the whole square along its longer
// side, centred; a template takes the panel's text colour.
TEST(TrayStatusItem, ThePictureFillsTheSlotAlongItsLongerSide) {
    const QColor panelText(28, 28, 28);
    struct Case {
        QImage image;
        int side;
        QRect expected;
    };
    const Case cases[] = {
        {filled(54, 54, 3), 22, QRect(0, 0, 22, 22)}, {filled(54, 54, 3), 64, QRect(0, 0, 64, 64)},
        {filled(16, 16), 48, QRect(0, 0, 48, 48)},    {filled(60, 30, 3), 24, QRect(0, 6, 24, 12)},
        {filled(30, 60), 24, QRect(6, 0, 12, 24)},
    };
    for (const Case& c : cases) {
        const QImage icon = TrayStatusItem::composeIcon(c.image, true, panelText, c.side);
        EXPECT_EQ(icon.size(), QSize(c.side, c.side));
        EXPECT_EQ(icon.devicePixelRatio(), 1.0);
        EXPECT_EQ(opaqueArea(icon), c.expected) << c.image.width() << "x" << c.image.height();
        const QPoint centre = c.expected.center();
        EXPECT_EQ(icon.pixelColor(centre), panelText);
    }
    // Not a template: its own colours.
    const QImage own = TrayStatusItem::composeIcon(filled(54, 54), false, panelText, 22);
    EXPECT_EQ(own.pixelColor(11, 11), QColor(200, 40, 40));
    // No image yet: an empty square, no failure.
    EXPECT_EQ(opaqueArea(TrayStatusItem::composeIcon(QImage(), true, panelText, 22)), QRect());
}
