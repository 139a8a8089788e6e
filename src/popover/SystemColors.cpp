/*
 * Holds a fixed table of colour pairs, light value first and dark value second. Each function
 * builds its pair on the first call and returns a reference to that same object from then on, so
 * callers may keep the reference.
 */
#include "popover/SystemColors.h"

namespace SystemColors {

const DynamicColor& windowBackground() {
    static const DynamicColor color{QColor(236, 236, 236), QColor(50, 50, 50)};
    return color;
}

const DynamicColor& controlBackground() {
    static const DynamicColor color{QColor(255, 255, 255), QColor(30, 30, 30)};
    return color;
}

const DynamicColor& secondaryLabel() {
    // Translucent in both modes, so the result depends on what lies beneath it.
    static const DynamicColor color{QColor(0, 0, 0, 128), QColor(255, 255, 255, 140)};
    return color;
}

const DynamicColor& separator() {
    static const DynamicColor color{QColor(0, 0, 0, 26), QColor(255, 255, 255, 26)};
    return color;
}

const DynamicColor& link() {
    static const DynamicColor color{QColor(0, 104, 218), QColor(65, 156, 255)};
    return color;
}

const DynamicColor& popoverBackdrop() {
    static const DynamicColor color{QColor(246, 246, 246), QColor(40, 40, 42)};
    return color;
}

} // namespace SystemColors
