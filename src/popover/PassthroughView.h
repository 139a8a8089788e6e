#pragma once

#include "popover/LayerView.h"

// A view that never takes a click: clicks reach the views behind and beside it.
class PassthroughView final : public LayerView {
public:
    explicit PassthroughView(QWidget* parent = nullptr) : LayerView(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
};
