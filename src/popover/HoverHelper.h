#pragma once

#include <QObject>

#include <functional>

class QWidget;

// Turns the pointer entering and leaving a view into one callback: true once on entry, false
// once on exit, never twice in a row with the same value.
class HoverHelper final : public QObject {
public:
    HoverHelper(QWidget* view, std::function<void(bool)> onHover);

    bool hovering() const { return hovering_; }
    void mouseEntered();
    void mouseExited();
    // The same as an exit.
    void resetHover() { mouseExited(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    const std::function<void(bool)> onHover_;
    bool hovering_ = false;
};
