#pragma once

#include "ui/DesignColors.h"

// The desktop's named colours that the popover uses, as fixed light and dark values in the
// platform's own tones; a Qt style's palette does not know them all.
namespace SystemColors {

const DynamicColor& windowBackground();
const DynamicColor& controlBackground();
const DynamicColor& secondaryLabel();
const DynamicColor& separator();
const DynamicColor& link();
// The popover window's own opaque backdrop, under the root view's wash.
const DynamicColor& popoverBackdrop();

} // namespace SystemColors
