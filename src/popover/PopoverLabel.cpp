/*
 * Lays out and paints plain text, on one line or wrapped. Size hints, line counts and painting of
 * wrapped text all go through layout(), so the height asked for matches the lines drawn when the
 * width is the same. Setters that alter the measure end in changed(), which tells the parent's
 * layout and repaints; colour and alignment only repaint. No layout is cached: every call works it
 * out again from the text, font and limits.
 */
#include "popover/PopoverLabel.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

PopoverLabel::PopoverLabel(Kind kind, QWidget* parent)
    : QWidget(parent), kind_(kind), color_(designInk333()),
      maxLines_(kind == Kind::oneLine ? 1 : 0) {
    setAttribute(Qt::WA_TranslucentBackground);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Lets a layout ask for the height at the width it really gives, which only wrapped text
    // needs.
    policy.setHeightForWidth(kind == Kind::wrapping);
    setSizePolicy(policy);
}

void PopoverLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    changed();
}

void PopoverLabel::setColor(const DynamicColor& color) {
    color_ = color;
    update();
}

void PopoverLabel::setTextFont(const QFont& font) {
    setFont(font);
    changed();
}

void PopoverLabel::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

void PopoverLabel::setMaximumNumberOfLines(int lines) {
    if (lines == maxLines_) return;
    maxLines_ = lines;
    changed();
}

void PopoverLabel::setPreferredMaxLayoutWidth(double width) {
    preferredMax_ = width;
    changed();
}

void PopoverLabel::setLetterSpacing(double spacing) {
    letterSpacing_ = spacing;
    changed();
}

void PopoverLabel::setLineHeight(std::optional<double> height) {
    lineHeight_ = height;
    changed();
}

void PopoverLabel::changed() {
    // Posts a layout request to the parent, on which a ManualView places its children again.
    updateGeometry();
    update();
}

void PopoverLabel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The font can also change from outside, through a parent for instance, and the hints depend
    // on it.
    if (event->type() == QEvent::FontChange) updateGeometry();
}

QFont PopoverLabel::effectiveFont() const {
    QFont f = font();
    if (letterSpacing_ != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing_);
    return f;
}

double PopoverLabel::lineStep() const {
    if (lineHeight_) return *lineHeight_;
    // Rounded up, so whole-number heights don't clip the text: a font height of 16.3 gives a step
    // of 17.
    return std::ceil(QFontMetricsF(effectiveFont()).height());
}

double PopoverLabel::naturalWidth() const {
    const QFontMetricsF metrics(effectiveFont());
    double widest = 0;
    for (const QString& paragraph : text_.split(u'\n')) {
        widest = std::max(widest, metrics.horizontalAdvance(paragraph));
    }
    // Rounded up as well; a width slightly too small would elide or wrap text that should fit.
    return std::ceil(widest);
}

QList<PopoverLabel::Line> PopoverLabel::layout(double width, bool* truncated) const {
    QList<Line> lines;
    bool cut = false;
    const QFont font = effectiveFont();
    const QFontMetricsF metrics(font);
    if (kind_ == Kind::oneLine) {
        const QString firstLine = text_.section(u'\n', 0, 0);
        const QString shown = metrics.elidedText(firstLine, Qt::ElideRight, width);
        // Text after a line break counts as cut even when the first line fits whole.
        cut = shown != firstLine || firstLine != text_;
        lines.append({shown, metrics.horizontalAdvance(shown)});
    } else {
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        const QStringList paragraphs = text_.split(u'\n');
        for (qsizetype p = 0; p < paragraphs.size() && !cut; ++p) {
            const QString& paragraph = paragraphs[p];
            QTextLayout layout(paragraph, font);
            layout.setTextOption(option);
            layout.beginLayout();
            // An empty paragraph still yields one line, so blank lines in the text keep their
            // height.
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                // The width must come first: it decides how much text the line holds, which is
                // read below.
                line.setLineWidth(width);
                // A limit of 0 never gets here. With a limit of 2, "a\nb\nc" gives "a" and then "b
                // c", the remaining paragraphs joined by spaces and elided only if too wide.
                if (maxLines_ > 0 && lines.size() == maxLines_ - 1) {
                    // The last line allowed takes the rest of the text, cut at the tail.
                    QString rest = paragraph.mid(line.textStart());
                    for (qsizetype more = p + 1; more < paragraphs.size(); ++more)
                        rest += u' ' + paragraphs[more];
                    const QString shown = metrics.elidedText(rest, Qt::ElideRight, width);
                    cut = shown != rest;
                    lines.append({shown, metrics.horizontalAdvance(shown)});
                    // Ends the outer loop too, while the break still lets endLayout() run.
                    p = paragraphs.size();
                    break;
                }
                const QString part = paragraph.mid(line.textStart(), line.textLength());
                lines.append({part, line.naturalTextWidth()});
            }
            layout.endLayout();
        }
    }
    if (truncated) *truncated = cut;
    return lines;
}

int PopoverLabel::lineCount(double width) const {
    return int(layout(width).size());
}

QSize PopoverLabel::sizeHint() const {
    double width = naturalWidth();
    // A preferred maximum of 0 means no cap. Text 500 wide with a maximum of 300 asks for 300 and
    // the height of its lines at that width.
    if (kind_ == Kind::wrapping && preferredMax_ > 0) width = std::min(width, preferredMax_);
    const int w = int(std::ceil(width));
    return QSize(w, kind_ == Kind::wrapping ? heightForWidth(w) : int(lineStep()));
}

QSize PopoverLabel::minimumSizeHint() const {
    // Any narrower width is accepted, but the height is still the one needed at the preferred
    // width.
    return QSize(0, kind_ == Kind::wrapping ? heightForWidth(sizeHint().width()) : int(lineStep()));
}

int PopoverLabel::heightForWidth(int width) const {
    // Empty wrapped text takes no room, although layout() would return one line for it; a
    // single-line label keeps its height.
    if (text_.isEmpty()) return kind_ == Kind::wrapping ? 0 : int(lineStep());
    return int(std::ceil(layout(width).size() * lineStep()));
}

void PopoverLabel::paintEvent(QPaintEvent*) {
    if (text_.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QFont font = effectiveFont();
    painter.setFont(font);
    painter.setPen(color());
    const QFontMetricsF metrics(font);
    const double step = lineStep();
    const QList<Line> lines = layout(width());
    double top = 0;
    // Only a single line is centred vertically; wrapped text starts at the top.
    if (kind_ == Kind::oneLine) top = (height() - step) / 2;
    for (const Line& line : lines) {
        double x = 0;
        if (alignment_ & Qt::AlignRight) {
            x = width() - line.width;
        } else if (alignment_ & Qt::AlignHCenter) {
            x = (width() - line.width) / 2;
        }
        // Centres the font's height within the step: a step of 20, a height of 16 and an ascent of
        // 12 put the baseline 14 below the line's top.
        const double baseline = top + (step - metrics.height()) / 2 + metrics.ascent();
        painter.drawText(QPointF(x, baseline), line.text);
        top += step;
    }
}
