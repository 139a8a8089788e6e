#include "app/TrayStatusItem.h"

#include "desktop/Appearance.h"

#include <QPainter>

#include <algorithm>

namespace {

QColor panelTextColor() {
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
    const double scale = double(out.width()) / std::max(icon.width(), icon.height());
    const double width = icon.width() * scale;
    const double height = icon.height() * scale;
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF((out.width() - width) / 2, (out.height() - height) / 2, width, height),
                      icon);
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
