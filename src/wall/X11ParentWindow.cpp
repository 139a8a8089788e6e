/*
 * Watches a window owned by another client through Qt's X connection and reports what happens to
 * it by callbacks. open() subscribes to its structure events, reads its size and installs the
 * object as a native event filter; from then on Qt's event loop feeds nativeEventFilter(). The
 * destructor takes the filter out again.
 */
#include "wall/X11ParentWindow.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

std::unique_ptr<X11ParentWindow> X11ParentWindow::open(quint32 window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || window == 0) return nullptr;

    // Structure events of the parent come to us too; other clients' masks are their own.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Subscribing before the size is read leaves no gap: a resize after the reply still arrives as
    // an event.
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
    xcb_generic_error_t* error = nullptr;
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), &error);
    free(error);
    // The geometry request doubles as the existence test, since a bad window id yields an error
    // and no reply.
    if (!geometry) return nullptr;
    const QSize size(geometry->width, geometry->height);
    free(geometry);

    std::unique_ptr<X11ParentWindow> parent(new X11ParentWindow(connection, window, size));
    qGuiApp->installNativeEventFilter(parent.get());
    return parent;
}

X11ParentWindow::X11ParentWindow(void* connection, quint32 window, QSize size)
    : connection_(connection), window_(window), size_(size) {}

X11ParentWindow::~X11ParentWindow() {
    if (qGuiApp) qGuiApp->removeNativeEventFilter(this);
}

bool X11ParentWindow::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client with SendEvent, so it is masked off
    // before the type is compared.
    switch (event->response_type & 0x7f) {
    case XCB_CONFIGURE_NOTIFY: {
        const auto* configure = static_cast<const xcb_configure_notify_event_t*>(message);
        const QSize size(configure->width, configure->height);
        // ConfigureNotify also reports moves and restacking, and the filter sees events of Qt's
        // own windows, so both the window and a real change of size are checked.
        if (configure->window == window_ && size != size_) {
            size_ = size;
            if (onResized) onResized(size);
        }
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
        // `child_` is 0 until watchChild() is called, and must match nothing until then.
        if ((destroyed->window == window_ || (child_ && destroyed->window == child_)) &&
            onDestroyed)
            onDestroyed();
        break;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto* moved = static_cast<const xcb_reparent_notify_event_t*>(message);
        if (child_ && moved->window == child_ && onReparented)
            onReparented(moved->parent == window_);
        break;
    }
    default:
        break;
    }
    // False passes the event on, so Qt still handles it for its own windows.
    return false;
}
