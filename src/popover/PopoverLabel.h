#pragma once

#include "ui/DesignColors.h"

#include <QWidget>

#include <optional>

// A label of plain text: never markup, never links, never selectable. One line truncated at the
// tail, or wrapping up to a number of lines (0: no limit) with the last one truncated.
class PopoverLabel final : public QWidget {
public:
    enum class Kind { oneLine, wrapping };

    explicit PopoverLabel(Kind kind, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    // A fixed colour, or one that follows the appearance.
    void setColor(const QColor& color) { setColor(DynamicColor{color, color}); }
    void setColor(const DynamicColor& color);
    QColor color() const { return color_.resolvedFor(this); }
    void setTextFont(const QFont& font);
    void setAlignment(Qt::Alignment alignment);
    Qt::Alignment alignment() const { return alignment_; }
    int maximumNumberOfLines() const { return maxLines_; }
    void setMaximumNumberOfLines(int lines);
    // The widest the label asks for when it wraps.
    void setPreferredMaxLayoutWidth(double width);
    double preferredMaxLayoutWidth() const { return preferredMax_; }
    void setLetterSpacing(double spacing);
    // Every line this high, instead of the font's own line spacing.
    void setLineHeight(std::optional<double> height);

    // The lines the text takes at `width`, after the line limit.
    int lineCount(double width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return kind_ == Kind::wrapping; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Line {
        QString text;
        double width;
    };
    QFont effectiveFont() const;
    double lineStep() const;
    double naturalWidth() const;
    // The lines to show at `width`, the last truncated when the limit cuts the text.
    QList<Line> layout(double width, bool* truncated = nullptr) const;
    void changed();

    Kind kind_;
    QString text_;
    DynamicColor color_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
    int maxLines_;
    double preferredMax_ = 0;
    double letterSpacing_ = 0;
    std::optional<double> lineHeight_;
};
