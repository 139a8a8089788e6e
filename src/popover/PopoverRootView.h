#pragma once

#include <QWidget>

#include <functional>

// The popover's root: 70 % of the window background, fading out over the top 200 points. Tells
// its owner when the appearance it resolves changed (after it asked to be redrawn).
class PopoverRootView final : public QWidget {
public:
    explicit PopoverRootView(QWidget* parent = nullptr);

    std::function<void()> onAppearanceChanged;
    // The view is leaving the screen (its window closes).
    std::function<void()> onWillDisappear;

    // The height the content asks for at the fixed width.
    int fittingHeight() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void appearanceChanged();
};
