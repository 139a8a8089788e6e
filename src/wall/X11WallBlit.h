#pragma once

#include <QImage>
#include <QPoint>
#include <QSize>

#include <memory>

// The settled wall kept on the X server: its bitmap is sent once as a server pixmap, and each
// frame after that is a single copy from it into the window, with no pixels on the wire. Only
// where the window is an ordinary 24-bit true-colour X11 window.
class X11WallBlit {
public:
    // None when the program does not run on X11 or the window's pixels are not plain RGB32.
    static std::unique_ptr<X11WallBlit> open(quint32 window);
    ~X11WallBlit();
    X11WallBlit(const X11WallBlit&) = delete;
    X11WallBlit& operator=(const X11WallBlit&) = delete;

    // Shows `image` with its top left at `topLeft` of a window of `size` device pixels,
    // sending the image first when the server does not hold it yet. False when it could not.
    bool show(const QImage& image, QPoint topLeft, QSize size);

private:
    X11WallBlit(void* connection, quint32 window, quint8 depth);
    bool upload(const QImage& image);
    void freePixmap();

    void* connection_;
    quint32 window_;
    quint8 depth_;
    quint32 gc_ = 0;
    quint32 pixmap_ = 0;
    qint64 imageKey_ = 0;
};
