#include "app/TrayStatusItem.h"

#include "desktop/Appearance.h"
#include "x11/TrayColors.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// The colour the tray asks its icons to use, where it names one; else the scheme's text colour
// (the ring around the glyph keeps it readable when the panel does not match the scheme).
QColor panelTextColor() {
    if (const std::optional<QColor> told = TrayColors::foreground()) return *told;
    return Appearance::shared().isDark() ? QColor(236, 236, 236) : QColor(28, 28, 28);
}

} // namespace

TrayStatusItem::TrayStatusItem() {
    tray_.setToolTip(QStringLiteral("Murvale"));
    connect(&tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger && button_.action) button_.action();
            });
    connect(&Appearance::shared(), &Appearance::changed, this, [this] { buttonChanged(); });
}

QRect TrayStatusItem::screenFrame() const {
    if (!tray_.isVisible()) return button_.screenFrame;
    const QRect frame = tray_.geometry();
    return frame.isValid() && !frame.isEmpty() ? frame : button_.screenFrame;
}

double TrayStatusItem::luminance(const QColor& color) {
    auto channel = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

double TrayStatusItem::contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor TrayStatusItem::haloColor(const QColor& glyph) {
    // Whichever of near-white and near-black stands further from the glyph: a dark glyph is
    // ringed in light for dark panels, a light or green one in dark for light panels.
    const QColor light(245, 245, 245), dark(20, 20, 20);
    return contrast(glyph, light) >= contrast(glyph, dark) ? light : dark;
}

namespace {

// The glyph's colour as the eye takes it: the average of its pixels, weighted by their cover.
QColor averageColor(const QImage& image) {
    double red = 0, green = 0, blue = 0, weight = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            red += c.redF() * c.alphaF();
            green += c.greenF() * c.alphaF();
            blue += c.blueF() * c.alphaF();
            weight += c.alphaF();
        }
    }
    if (weight <= 0) return Qt::black;
    return QColor::fromRgbF(float(red / weight), float(green / weight), float(blue / weight));
}

} // namespace

QImage TrayStatusItem::composeIcon(const QImage& image, bool isTemplate, const QColor& panelText,
                                   int side) {
    QImage out(std::max(1, side), std::max(1, side), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    if (image.isNull()) return out;
    QImage icon = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Pixels, not points: the square is filled whatever density the image was made for.
    icon.setDevicePixelRatio(1);
    if (isTemplate) {
        QPainter tint(&icon);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(icon.rect(), panelText);
    }
    // What lies behind the icon is not known (a tray that names a foreground colour says nothing
    // of its background): a ring in the light opposite to the glyph's keeps the icon readable on
    // dark and light panels alike. The glyph gives up that much room.
    const double halo = haloWidth(out.width());
    const double room = out.width() - 2 * halo;
    const double scale = room / std::max(icon.width(), icon.height());
    const double width = icon.width() * scale;
    const double height = icon.height() * scale;
    const QRectF target((out.width() - width) / 2, (out.height() - height) / 2, width, height);

    QImage ring(out.size(), QImage::Format_ARGB32_Premultiplied);
    ring.fill(Qt::transparent);
    {
        QPainter painter(&ring);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        constexpr int steps = 16;
        for (int i = 0; i < steps; ++i) {
            const double angle = 2 * M_PI * i / steps;
            painter.drawImage(target.translated(halo * std::cos(angle), halo * std::sin(angle)),
                              icon);
        }
        painter.drawImage(target, icon);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(ring.rect(), haloColor(isTemplate ? panelText : averageColor(icon)));
    }
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(0, 0, ring);
    painter.drawImage(target, icon);
    return out;
}

QIcon TrayStatusItem::trayIcon(const QImage& image, bool isTemplate, const QColor& panelText) {
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 48, 64, 128})
        icon.addPixmap(QPixmap::fromImage(composeIcon(image, isTemplate, panelText, side)));
    return icon;
}

void TrayStatusItem::buttonChanged() {
    const QColor panelText = panelTextColor();
    const auto from =
        std::make_tuple(button_.image.cacheKey(), button_.imageIsTemplate, panelText.rgba());
    if (drawnFrom_ != from) {
        tray_.setIcon(trayIcon(button_.image, button_.imageIsTemplate, panelText));
        drawnFrom_ = from;
    }
    tray_.setToolTip(QStringLiteral("Murvale") + button_.title);
    if (!tray_.isVisible()) tray_.show();
}
