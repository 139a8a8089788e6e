#pragma once

#include "app/StatusItem.h"

#include <QObject>
#include <QSystemTrayIcon>

// The status item as an icon in the desktop's system tray. The title (the output rate) is drawn
// beside the icon and repeated in the tooltip, since a tray has no text of its own. Where no
// tray exists the icon simply does not show; the button still works for everything else.
class TrayStatusItem final : public QObject, public StatusItem {
public:
    TrayStatusItem();

    QRect screenFrame() const override;
    void buttonChanged() override;

    const QSystemTrayIcon& tray() const { return tray_; }

    // What the tray shows: a template in the panel's text colour, then the title.
    static QImage composeIcon(const QImage& image, bool isTemplate, const QString& title,
                              const QColor& panelText);

private:
    QSystemTrayIcon tray_;
};
