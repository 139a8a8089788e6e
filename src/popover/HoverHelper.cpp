/*
 * Filters a view's enter and leave events down to changes of one flag, and calls back only when
 * that flag flips.
 */
#include "popover/HoverHelper.h"

#include <QEvent>
#include <QWidget>

HoverHelper::HoverHelper(QWidget* view, std::function<void(bool)> onHover)
    : onHover_(std::move(onHover)) {
    if (view) {
        view->setAttribute(Qt::WA_Hover);
        view->installEventFilter(this);
    }
}

void HoverHelper::mouseEntered() {
    if (hovering_) return;
    // Set before the callback, so hovering() already gives the new state inside it.
    hovering_ = true;
    onHover_(true);
}

void HoverHelper::mouseExited() {
    if (!hovering_) return;
    hovering_ = false;
    onHover_(false);
}

bool HoverHelper::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::Enter) {
        mouseEntered();
    } else if (event->type() == QEvent::Leave) {
        mouseExited();
    }
    // False lets the view handle the event as well.
    return false;
}
