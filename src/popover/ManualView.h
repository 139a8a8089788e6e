#pragma once

#include "popover/LayerView.h"

#include <functional>

// A view whose children its owner places by hand whenever its size changes.
class ManualView final : public LayerView {
public:
    explicit ManualView(QWidget* parent = nullptr) : LayerView(parent) {}

    std::function<void()> place;
    // The size it asks for; its current size when unset.
    std::function<QSize()> hint;

    QSize sizeHint() const override { return hint ? hint() : size(); }
    void relayout() {
        if (place) place();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        LayerView::resizeEvent(event);
        relayout();
    }
};
