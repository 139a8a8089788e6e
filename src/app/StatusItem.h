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
        // A template is a shape that the panel colours; anything else shows as it is.
        bool imageIsTemplate = false;
        QString title;
        // Run when the user clicks the item.
        std::function<void()> action;
        // Where the button sits on screen, when nothing better knows; empty when unknown.
        QRect screenFrame;
    };

    virtual ~StatusItem() = default;

    Button* button() { return &button_; }
    // Where the button sits on screen now; empty when that is not known.
    virtual QRect screenFrame() const { return button_.screenFrame; }
    // The owner changed the button's image or title.
    virtual void buttonChanged() {}

protected:
    Button button_;
};
