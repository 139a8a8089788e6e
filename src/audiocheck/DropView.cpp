/*
 * Turns drag, mouse and appearance events into calls to callbacks that the owner may leave unset,
 * and paints the background, card and ring from stored state. A drag is checked on entering, which
 * sets the highlight, and again on dropping; leaving or dropping clears it.
 */
#include "audiocheck/DropView.h"

#include "audiocheck/AudioCheckColors.h"
#include "desktop/Appearance.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>

DropView::DropView(QWidget* parent) : QWidget(parent) {
    setAcceptDrops(true);
    // The pointing hand over the whole window, as long as the pointer is inside it.
    setCursor(Qt::PointingHandCursor);
    background_ = AudioCheckColors::acWindowBg().resolvedFor(this);
    connect(&Appearance::shared(), &Appearance::changed, this, [this] { appearanceChanged(); });
}

void DropView::appearanceChanged() {
    // The default background is restored before the callback runs, so an owner that wants another
    // colour can set it there. A colour set earlier is lost at this point.
    setBackground(AudioCheckColors::acWindowBg().resolvedFor(this));
    if (onAppearanceChanged) onAppearanceChanged();
}

void DropView::setBackground(const QColor& color) {
    background_ = color;
    update();
}

void DropView::setCardShown(bool shown) {
    cardShown_ = shown;
    update();
}

void DropView::setCardFill(const QColor& color) {
    cardFill_ = color;
    update();
}

void DropView::setCardStroke(const QColor& color) {
    cardStroke_ = color;
    update();
}

// Missing data or data without URLs gives an empty list; a web link beside one local file leaves
// just the file.
QList<QUrl> DropView::dragURLs(const QMimeData* data) {
    QList<QUrl> files;
    if (!data || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) files.append(url);
    }
    return files;
}

void DropView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), background_);
    painter.setRenderHint(QPainter::Antialiasing);
    if (cardShown_) {
        painter.fillRect(cardRect(), cardFill_);
        QPen pen(cardStroke_, 1);
        // Dash lengths count in pen widths, so here 4 pixels on and 4 off. Flat caps keep that;
        // square ones would add half a pixel at each end, making it 5 and 3.
        pen.setDashPattern({4, 4});
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // Half a pixel in, so the one-pixel stroke covers whole pixels.
        painter.drawRect(cardRect().adjusted(0.5, 0.5, -0.5, -0.5));
    }
    if (highlighted_) {
        QPen pen(palette().color(QPalette::Highlight), 2);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // Inset by 3, the 2-pixel stroke covers the band from 2 to 4 pixels inside the edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 10, 10);
    }
}

void DropView::dragEnterEvent(QDragEnterEvent* event) {
    // Without a validator the drag is refused.
    highlighted_ = validateDrop && validateDrop(dragURLs(event->mimeData()));
    update();
    if (highlighted_) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DropView::dragLeaveEvent(QDragLeaveEvent*) {
    highlighted_ = false;
    update();
}

void DropView::dropEvent(QDropEvent* event) {
    highlighted_ = false;
    update();
    const QList<QUrl> urls = dragURLs(event->mimeData());
    // The validator sees the whole list, but onDrop gets the first file alone: of three accepted
    // files, two are ignored. The empty check protects first() whatever the validator answers.
    if (validateDrop && validateDrop(urls) && !urls.isEmpty()) {
        if (onDrop) onDrop({urls.first()});
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DropView::mousePressEvent(QMouseEvent* event) {
    if (onClick) onClick();
    QWidget::mousePressEvent(event);
}

void DropView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (onHoverChange) onHoverChange(true);
}

void DropView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (onHoverChange) onHoverChange(false);
}
