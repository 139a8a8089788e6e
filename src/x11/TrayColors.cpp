/*
 * Asks the X server which foreground colour the system tray wants for its icons. foreground()
 * finds the window that owns the tray selection of the default screen and reads the colours
 * property from it. Any missing link, from no X11 connection to a short property, gives an empty
 * result.
 */
#include "x11/TrayColors.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace TrayColors {

namespace {

// xcb allocates replies with malloc(), so they must be released with free() and not delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

// The 1 means "only if it exists": the lookup creates no atom, and a name the server does not know
// gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

std::optional<QColor> foreground() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return std::nullopt;
    // The tray of the screen Qt shows on, the default one of the display.
    char* host = nullptr;
    int display = 0, screen = 0;
    // Passing null reads DISPLAY: ":0.1" gives screen 1 and so the selection _NET_SYSTEM_TRAY_S1.
    if (!xcb_parse_display(nullptr, &host, &display, &screen)) screen = 0;
    std::free(host);
    const xcb_atom_t selection = atom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
    const xcb_atom_t colors = atom(c, "_NET_SYSTEM_TRAY_COLORS");
    if (selection == XCB_ATOM_NONE || colors == XCB_ATOM_NONE) return std::nullopt;
    const Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
    // Four colours (foreground, error, warning, success), each red, green, blue in 16 bits.
    const Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        c, xcb_get_property(c, 0, owner->owner, colors, XCB_ATOM_CARDINAL, 0, 12), nullptr));
    // `value_len` counts items of `format` bits, so this guarantees three 32-bit values, enough
    // for the first colour even if the others are absent.
    if (!property || property->format != 32 || property->value_len < 3) return std::nullopt;
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(property.get()));
    // `values` points into `property`, which must stay alive until here. Three values of 0xffff
    // give opaque white.
    return QColor::fromRgba64(quint16(values[0]), quint16(values[1]), quint16(values[2]));
}

} // namespace TrayColors
