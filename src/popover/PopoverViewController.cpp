#include "popover/PopoverViewController.h"

#include <QWidget>

PopoverViewController::PopoverViewController() = default;

PopoverViewController::~PopoverViewController() = default;

QWidget* PopoverViewController::view() {
    if (!view_) {
        view_ = std::make_unique<QWidget>();
        view_->resize(340, 420);
    }
    return view_.get();
}

// The views that render a state come later; until then the popover stays blank.
void PopoverViewController::apply(const PopoverState&) {}

void PopoverViewController::clearHoverStates() {}
