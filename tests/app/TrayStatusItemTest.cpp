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
// side, centred, inside its ring; a template takes the panel's text colour.
TEST(TrayStatusItem, ThePictureFillsTheSlotAlongItsLongerSide) {
    const QColor panelText(28, 28, 28);
    struct Case {
        QImage image;
        int side;
        bool wide, tall;
    };
    const Case cases[] = {
        {filled(54, 54, 3), 22, true, true}, {filled(54, 54, 3), 64, true, true},
        {filled(16, 16), 48, true, true},    {filled(60, 30, 3), 24, true, false},
        {filled(30, 60), 24, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.image.width() << "x" << c.image.height() << " at " << c.side);
        const QImage icon = TrayStatusItem::composeIcon(c.image, true, panelText, c.side);
        EXPECT_EQ(icon.size(), QSize(c.side, c.side));
        EXPECT_EQ(icon.devicePixelRatio(), 1.0);
        const QRect area = opaqueArea(icon);
        const QRect slot(0, 0, c.side, c.side);
        EXPECT_EQ(area.center(), slot.center());
        EXPECT_EQ(area.width() == c.side, c.wide);
        EXPECT_EQ(area.height() == c.side, c.tall);
        // The glyph in the middle, its ring at the edge in the opposite light.
        EXPECT_EQ(icon.pixelColor(area.center()), panelText);
        const QPoint edge = c.wide ? QPoint(0, area.center().y()) : QPoint(area.center().x(), 0);
        EXPECT_GT(TrayStatusItem::contrast(icon.pixelColor(edge), panelText), 7);
    }
    // Not a template: its own colours.
    const QImage own = TrayStatusItem::composeIcon(filled(54, 54), false, panelText, 22);
    EXPECT_EQ(own.pixelColor(11, 11), QColor(200, 40, 40));
    // No image yet: an empty square, no failure.
    EXPECT_EQ(opaqueArea(TrayStatusItem::composeIcon(QImage(), true, panelText, 22)), QRect());
}

// The ring takes the light opposite to the glyph's, so one of the two stands out from any
// panel: a dark glyph is ringed in light, a light one and the notice greens in dark.
TEST(TrayStatusItem, EveryIconStandsOutFromDarkAndLightPanels) {
    QImage disc(54, 54, QImage::Format_ARGB32_Premultiplied);
    disc.fill(Qt::transparent);
    {
        QPainter painter(&disc);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::black);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRectF(4, 4, 46, 46));
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.drawEllipse(QRectF(21, 21, 12, 12));
    }
    auto tinted = [&](const QColor& colour) {
        QImage image = disc;
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.fillRect(image.rect(), colour);
        return image;
    };
    struct Glyph {
        const char* what;
        QImage image;
        bool isTemplate;
        QColor text;
    };
    const Glyph glyphs[] = {
        {"template, light scheme", disc, true, QColor(28, 28, 28)},
        {"template, dark scheme", disc, true, QColor(236, 236, 236)},
        {"day green", tinted(QColor(78, 138, 80)), false, QColor()},
        {"night green", tinted(QColor(88, 166, 108)), false, QColor()},
    };
    for (const Glyph& glyph : glyphs) {
        for (const QColor panel : {QColor(0x1F, 0x1F, 0x1F), QColor(0xF0, 0xF0, 0xF0)}) {
            SCOPED_TRACE(std::string(glyph.what) + " on " + panel.name().toStdString());
            QImage shown(22, 22, QImage::Format_RGB32);
            shown.fill(panel);
            QPainter(&shown).drawImage(
                0, 0, TrayStatusItem::composeIcon(glyph.image, glyph.isTemplate, glyph.text, 22));
            int drawn = 0, legible = 0;
            for (int y = 0; y < 22; ++y) {
                for (int x = 0; x < 22; ++x) {
                    const double ratio = TrayStatusItem::contrast(shown.pixelColor(x, y), panel);
                    if (ratio >= 1.25) ++drawn;
                    if (ratio >= 3) ++legible;
                }
            }
            // Something of the icon shows, and a fifth of the slot (about what the ring of a
            // dark glyph on a dark panel takes) stands out by 3:1 or more.
            EXPECT_GE(drawn * 4, 22 * 22) << drawn;
            EXPECT_GE(legible * 5, 22 * 22) << legible << " of " << drawn;
        }
    }
    EXPECT_NEAR(TrayStatusItem::contrast(Qt::white, Qt::black), 21, 1e-9);
    EXPECT_NEAR(TrayStatusItem::contrast(QColor(0x1F, 0x1F, 0x1F), QColor(0x1C, 0x1C, 0x1C)), 1.03,
                0.01);
}
