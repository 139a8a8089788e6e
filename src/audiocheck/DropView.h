#pragma once

#include <QColor>
#include <QList>
#include <QUrl>
#include <QWidget>

#include <functional>

class QMimeData;

// The check window's content: takes file drags, reports clicks, hovers and appearance changes,
// and draws the background, the dashed drop card under everything else and, while an acceptable
// drag is over it, the accent ring.
class DropView final : public QWidget {
    Q_OBJECT
public:
    explicit DropView(QWidget* parent = nullptr);

    std::function<void(const QList<QUrl>&)> onDrop;
    std::function<bool(const QList<QUrl>&)> validateDrop;
    std::function<void()> onClick;
    // True on entering, false on leaving.
    std::function<void(bool)> onHoverChange;
    std::function<void()> onAppearanceChanged;

    bool highlighted() const { return highlighted_; }

    void setBackground(const QColor& color);
    const QColor& background() const { return background_; }
    void setCardShown(bool shown);
    bool cardShown() const { return cardShown_; }
    void setCardFill(const QColor& color);
    const QColor& cardFill() const { return cardFill_; }
    void setCardStroke(const QColor& color);
    const QColor& cardStroke() const { return cardStroke_; }

    // The card, in the view's coordinates.
    static QRectF cardRect() { return QRectF(20, 20, 300, 50); }

    // The file locations a drag carries; anything else on it is left out.
    static QList<QUrl> dragURLs(const QMimeData* data);

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void appearanceChanged();

    bool highlighted_ = false;
    QColor background_;
    bool cardShown_ = false;
    QColor cardFill_;
    QColor cardStroke_;
};
