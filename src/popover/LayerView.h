#pragma once

#include <QColor>
#include <QWidget>

// A plain view that paints a rounded background and border, as a layer-backed view does.
class LayerView : public QWidget {
public:
    explicit LayerView(QWidget* parent = nullptr);

    // An invalid colour paints nothing.
    void setBackgroundColor(const QColor& color);
    const QColor& backgroundColor() const { return background_; }
    void setBorder(const QColor& color, double width);
    const QColor& borderColor() const { return border_; }
    void setCornerRadius(double radius);
    double cornerRadius() const { return radius_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor background_;
    QColor border_;
    double borderWidth_ = 0;
    double radius_ = 0;
};
