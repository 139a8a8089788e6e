/*
 * Keeps one image as a server pixmap and copies the visible part into the window for each frame.
 * open() accepts only a window whose pixel layout matches Format_RGB32, so image bytes can be sent
 * unchanged. show() uploads when the image's cache key differs from the stored one, then issues a
 * single copy. All requests go over Qt's own connection.
 */
#include "wall/X11WallBlit.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace {

xcb_connection_t* xcb(void* connection) {
    return static_cast<xcb_connection_t*>(connection);
}

// The window's visual, when it stores a pixel as QImage::Format_RGB32 does: 32 bits, blue in
// the lowest byte.
bool plainRgb32(xcb_connection_t* c, xcb_visualid_t visual, quint8 depth) {
    // Three things must agree: the server's byte order, 32 bits of storage for a 24-bit pixel, and
    // the visual's colour masks. The colour 0xff8040 then lies in memory as 40 80 ff plus one
    // filler byte.
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (depth != 24 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    bool bits32 = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == depth) bits32 = f.data->bits_per_pixel == 32;
    if (!bits32) return false;
    for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s)) {
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id != visual) continue;
                return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                       v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 &&
                       v.data->blue_mask == 0xff;
            }
        }
    }
    return false;
}

} // namespace

std::unique_ptr<X11WallBlit> X11WallBlit::open(quint32 window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c || window == 0) return nullptr;

    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    // Either reply is null when the window is gone. Everything needed is taken out before both are
    // freed, and free() accepts null.
    const bool usable =
        attributes && geometry && plainRgb32(c, attributes->visual, geometry->depth);
    const quint8 depth = geometry ? geometry->depth : 0;
    std::free(attributes);
    std::free(geometry);
    if (!usable) return nullptr;
    return std::unique_ptr<X11WallBlit>(new X11WallBlit(c, window, depth));
}

X11WallBlit::X11WallBlit(void* connection, quint32 window, quint8 depth)
    : connection_(connection), window_(window), depth_(depth) {
    xcb_connection_t* c = xcb(connection_);
    gc_ = xcb_generate_id(c);
    // A copy from a pixmap never has hidden parts to report.
    const quint32 noExposures = 0;
    // A graphics context works with drawables of the same root and depth. The pixmap is created
    // from the same window and depth, so this one serves both the upload and the copy.
    xcb_create_gc(c, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
}

X11WallBlit::~X11WallBlit() {
    freePixmap();
    xcb_free_gc(xcb(connection_), gc_);
    // Requests wait in a client buffer; the flush sends the frees now.
    xcb_flush(xcb(connection_));
}

void X11WallBlit::freePixmap() {
    if (pixmap_) xcb_free_pixmap(xcb(connection_), pixmap_);
    pixmap_ = 0;
    // Clearing the key along with the pixmap makes show() upload again, also after an upload that
    // failed.
    imageKey_ = 0;
}

bool X11WallBlit::upload(const QImage& source) {
    // Frees the old pixmap first, so the server does not have to hold two wall bitmaps at once.
    freePixmap();
    const QImage image = source.format() == QImage::Format_RGB32
                             ? source
                             : source.convertToFormat(QImage::Format_RGB32);
    // X11 coordinates are signed 16-bit numbers, and larger sizes would not survive the casts
    // below.
    if (image.isNull() || image.width() > 32767 || image.height() > 32767) return false;
    xcb_connection_t* c = xcb(connection_);
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // The checked call waits for the server's answer, so a lack of memory shows up here and not as
    // a later asynchronous error.
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_create_pixmap_checked(c, depth_, pixmap, window_, quint16(image.width()),
                                     quint16(image.height())));
    if (error) {
        std::free(error);
        return false;
    }
    // In bands that each fit one request.
    const qsizetype line = image.bytesPerLine();
    // The limit is counted in 4-byte units, and 64 bytes are set aside for the request header.
    // With a limit of 65535 units and 7680 bytes per line, 262076 bytes are left, which gives
    // bands of 34 rows; 1080 rows take 32 bands, the last of 26. The minimum of 1 keeps the loop
    // advancing.
    const qsizetype room = qsizetype(xcb_get_maximum_request_length(c)) * 4 - 64;
    const int band = int(std::max<qsizetype>(1, room / line));
    for (int y = 0; y < image.height(); y += band) {
        const int rows = std::min(band, image.height() - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, quint16(image.width()),
                      quint16(rows), 0, qint16(y), 0, depth_, quint32(line * rows),
                      image.constScanLine(y));
    }
    pixmap_ = pixmap;
    // The key of `source`, not of `image`: a converted copy has a key of its own, and show()
    // compares with the caller's image.
    imageKey_ = source.cacheKey();
    return true;
}

bool X11WallBlit::show(const QImage& image, QPoint topLeft, QSize size) {
    if (image.cacheKey() != imageKey_ && !upload(image)) return false;
    // The image covers the window: the source starts inside it.
    if (topLeft.x() > 0 || topLeft.y() > 0 || topLeft.x() + image.width() < size.width() ||
        topLeft.y() + image.height() < size.height())
        return false;
    xcb_connection_t* c = xcb(connection_);
    xcb_copy_area(c, pixmap_, window_, gc_, qint16(-topLeft.x()), qint16(-topLeft.y()), 0, 0,
                  quint16(size.width()), quint16(size.height()));
    xcb_flush(c);
    return true;
}
