#pragma once

#include "ui/DesignColors.h"

#include <QRectF>
#include <QWidget>

// One of the check window's two icons, drawn from paths at a fractional frame in its parent.
class GlyphView final : public QWidget {
    Q_OBJECT
public:
    enum class Glyph { musicNote, trayAndArrowDown };

    explicit GlyphView(QWidget* parent);

    // The glyph fills the frame's square; `bold` draws the heavier stroke.
    void setGlyph(Glyph glyph, bool bold, const DynamicColor& tint);
    void setFrame(const QRectF& frame);

    Glyph glyph() const { return glyph_; }
    const QRectF& frame() const { return frame_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Glyph glyph_ = Glyph::musicNote;
    bool bold_ = false;
    DynamicColor tint_;
    QRectF frame_;
};
