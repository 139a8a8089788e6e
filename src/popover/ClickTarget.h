#pragma once

#include <QObject>
#include <QPointF>

#include <functional>

class QWidget;

// A click on a view that is not a button: a left press and release inside it, reported with
// the release point in the view's coordinates. Clicks on its children count too unless a
// child takes them.
class ClickTarget final : public QObject {
public:
    ClickTarget(QWidget* view, std::function<void(QPointF)> onClick);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* const view_;
    const std::function<void(QPointF)> onClick_;
    bool pressed_ = false;
};
