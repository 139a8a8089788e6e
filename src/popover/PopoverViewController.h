#pragma once

#include "popover/IPopoverViewController.h"

#include <memory>

// The popover's content. Main thread.
class PopoverViewController final : public IPopoverViewController {
public:
    PopoverViewController();
    ~PopoverViewController() override;

    QWidget* view() override;
    void apply(const PopoverState& state) override;
    void clearHoverStates() override;

private:
    std::unique_ptr<QWidget> view_;
};
