/*
 * Paints a rich-text document that it owns, laid out at a fixed width whatever the size of the
 * widget.
 */
#include "popover/IntroTextView.h"

#include <QAbstractTextDocumentLayout>
#include <QPaintEvent>
#include <QPainter>

IntroTextView::IntroTextView(QWidget* parent)
    : QWidget(parent), document_(std::make_unique<QTextDocument>()) {
    setAttribute(Qt::WA_TranslucentBackground);
    document_->setDocumentMargin(0);
}

void IntroTextView::setDocument(std::unique_ptr<QTextDocument> document) {
    // Margin and width belong to the document, so each new one needs both set again. It must not
    // be null.
    document_ = std::move(document);
    document_->setDocumentMargin(0);
    document_->setTextWidth(textWidth);
    update();
}

double IntroTextView::fittingHeight() const {
    // An empty document still measures one line high, hence the explicit zero.
    return document_->isEmpty() ? 0 : document_->size().height();
}

void IntroTextView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QAbstractTextDocumentLayout::PaintContext context;
    context.clip = event->rect();
    // Each run keeps its own colour; this is only the fallback.
    context.palette.setColor(QPalette::Text, palette().color(QPalette::WindowText));
    document_->documentLayout()->draw(&painter, context);
}
