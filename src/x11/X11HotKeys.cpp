/*
 * Grabs the hot key with the X server and turns matching presses into a callback. The connection
 * is borrowed from Qt and asked for afresh in each method that needs it. Installing the handler
 * and grabbing the key are separate steps, and the event filter lets everything pass until a grab
 * has succeeded. Grab, release and filter share one keycode, looked up at the first registration.
 */
#include "x11/X11HotKeys.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>

namespace {

constexpr uint32_t keysymA = 0x61;
constexpr uint16_t wanted = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// Caps Lock and Num Lock (Mod2 on common keymaps) must not stop the key.
constexpr std::array<uint16_t, 4> lockVariants{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                               XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

xcb_connection_t* connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t* c) {
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The first screen's root is taken; rem is 0 when the setup lists no screen.
    return screens.rem ? screens.data->root : 0;
}

uint8_t keycodeOfA(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - first + 1;
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, uint8_t(first), uint8_t(count)), nullptr);
    // 0 can stand for "not found" because X keycodes start at 8.
    if (!reply) return 0;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    const int perKey = reply->keysyms_per_keycode;
    uint8_t found = 0;
    for (int key = 0; key < count && !found; ++key) {
        for (int j = 0; j < perKey; ++j) {
            // The keysyms lie in one flat array, perKey to a keycode: with first 8 and perKey 7,
            // keycode 38 owns entries 210 to 216.
            if (keysyms[key * perKey + j] == keysymA) {
                found = uint8_t(first + key);
                break;
            }
        }
    }
    std::free(reply);
    return found;
}

} // namespace

int X11HotKeys::installHandler(std::function<void()> onPress) {
    if (!connection()) return noDisplay;
    onPress_ = std::move(onPress);
    qGuiApp->installNativeEventFilter(this);
    return 0;
}

int X11HotKeys::registerHotKey() {
    xcb_connection_t* c = connection();
    if (!c) return noDisplay;
    if (!keycode_) keycode_ = keycodeOfA(c);
    if (!keycode_) return noKey;
    const xcb_window_t root = rootWindow(c);
    int status = 0;
    for (const uint16_t lock : lockVariants) {
        // The check waits for the server's answer, so a refused grab is known here and not as a
        // later event.
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_grab_key_checked(c, 1, root, wanted | lock, keycode_,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        if (error) {
            status = error->error_code;
            std::free(error);
            break;
        }
    }
    if (status != 0) {
        // Half a registration would be worse than none.
        for (const uint16_t lock : lockVariants)
            xcb_ungrab_key(c, keycode_, root, wanted | lock);
        // Unchecked requests stay in xcb's buffer until it is flushed.
        xcb_flush(c);
        return status;
    }
    grabbed_ = true;
    return 0;
}

void X11HotKeys::unregisterHotKey() {
    xcb_connection_t* c = connection();
    if (!c || !grabbed_) return;
    const xcb_window_t root = rootWindow(c);
    for (const uint16_t lock : lockVariants)
        xcb_ungrab_key(c, keycode_, root, wanted | lock);
    xcb_flush(c);
    grabbed_ = false;
}

bool X11HotKeys::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!grabbed_ || eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events made with SendEvent and is no part of the type.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    // Lock bits are dropped but Shift is kept: Caps Lock turns the wanted 0x4C into 0x4E and still
    // matches, while Shift gives 0x4D and does not.
    const uint16_t held =
        key->state & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT);
    if (key->detail != keycode_ || held != wanted) return false;
    if (onPress_) onPress_();
    return true;
}
