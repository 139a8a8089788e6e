#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <functional>

// The program's item in the panel. It always has a button, also where no tray exists, so that
// everything reached through the button (the popover above all) keeps working.
class StatusItem {
public:
    struct Button {
        QImage image;
        QString title;
        // Run when the user clicks the item.
        std::function<void()> action;
        // Where the button sits on screen; empty when that is not known.
        QRect screenFrame;
    };

    virtual ~StatusItem() = default;

    Button* button() { return &button_; }

private:
    Button button_;
};
