#pragma once

#include "app/StatusItem.h"

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <algorithm>
#include <optional>
#include <tuple>

// The status item as an icon in the desktop's system tray. A tray gives each icon one small
// square slot and shows no text of its own, so the icon alone fills the slot and the title (the
// output rate) goes into the tooltip. Where no tray exists the icon simply does not show; the
// button still works for everything else.
class TrayStatusItem final : public QObject, public StatusItem {
public:
    TrayStatusItem();

    QRect screenFrame() const override;
    void buttonChanged() override;

    const QSystemTrayIcon& tray() const { return tray_; }

    // What the tray shows at a slot of `side` pixels: the image as large as the square allows
    // within a ring of `haloWidth(side)` pixels in the colour opposite to its own (`haloColor`),
    // centred; a template coloured in the panel's text colour.
    static QImage composeIcon(const QImage& image, bool isTemplate, const QColor& panelText,
                              int side);
    static double haloWidth(int side) { return std::max(1.0, side / 12.0); }
    static QColor haloColor(const QColor& glyph);
    // Relative luminance of an sRGB colour, and the contrast ratio of two, as the web's
    // accessibility guidelines define them.
    static double luminance(const QColor& color);
    static double contrast(const QColor& a, const QColor& b);
    // The icon in the sizes trays commonly give, so that none has to be scaled up.
    static QIcon trayIcon(const QImage& image, bool isTemplate, const QColor& panelText);

private:
    QSystemTrayIcon tray_;
    // What the icon shown was drawn from: a change of the title alone does not redraw it.
    std::optional<std::tuple<qint64, bool, QRgb>> drawnFrom_;
};
