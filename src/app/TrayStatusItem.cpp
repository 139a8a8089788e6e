#include "app/TrayStatusItem.h"

#include "platform/Appearance.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace {

constexpr int scale = 3;
constexpr double iconHeight = 18;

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

QImage TrayStatusItem::composeIcon(const QImage& image, bool isTemplate, const QString& title,
                                   const QColor& panelText) {
    const double height = iconHeight * scale;
    const double iconWidth =
        image.isNull() ? 0 : std::round(height * image.width() / std::max(1, image.height()));
    QFont font;
    font.setPixelSize(13 * scale);
    const double textWidth = title.isEmpty() ? 0 : QFontMetricsF(font).horizontalAdvance(title);
    const int width = std::max(1, int(std::ceil(iconWidth + textWidth)));
    QImage out(width, int(height), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!image.isNull()) {
        QImage icon = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (isTemplate) {
            QPainter tint(&icon);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(icon.rect(), panelText);
        }
        painter.drawImage(QRectF(0, 0, iconWidth, height), icon);
    }
    if (!title.isEmpty()) {
        painter.setFont(font);
        painter.setPen(panelText);
        painter.drawText(QRectF(iconWidth, 0, textWidth + 1, height), Qt::AlignVCenter, title);
    }
    painter.end();
    out.setDevicePixelRatio(scale);
    return out;
}

void TrayStatusItem::buttonChanged() {
    const QImage picture =
        composeIcon(button_.image, button_.imageIsTemplate, button_.title, panelTextColor());
    tray_.setIcon(QIcon(QPixmap::fromImage(picture)));
    tray_.setToolTip(QStringLiteral("Murvale") + button_.title);
    if (!tray_.isVisible()) tray_.show();
}
