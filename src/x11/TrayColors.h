#pragma once

#include <QColor>

#include <optional>

// The colours a freedesktop system tray asks its icons to draw in: the `_NET_SYSTEM_TRAY_COLORS`
// property of the tray's manager window, which some panels set to match their theme.
namespace TrayColors {

// The foreground colour the tray names; nothing without X11, without a tray, or when the tray
// names none.
std::optional<QColor> foreground();

} // namespace TrayColors
