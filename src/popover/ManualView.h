#pragma once

#include "popover/LayerView.h"

#include <QEvent>

#include <functional>

// A view whose children its owner places by hand whenever its size changes, and whenever a child
// asks for another size (a label whose text changed): a child is never left at the size its
// earlier text needed.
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
    // Children that change while the view is hidden ask nothing of it; it places them when it
    // shows again.
    void showEvent(QShowEvent* event) override {
        LayerView::showEvent(event);
        relayout();
    }
    bool event(QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) relayout();
        return LayerView::event(event);
    }
};
