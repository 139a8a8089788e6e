/*
 * Renders one state into the view tree. apply makes sure the tree exists, resolves three colours,
 * and hands them to small steps that write texts, tints and hidden flags. Later steps use what
 * earlier ones settle: the head's measures decide the title size and the relayout, and the heights
 * of the introduction and the note decide how tall the scroll area may be. A few fields outlive
 * the call because the hover code and the next apply read them, such as the report link's base
 * colour and the key of the last album.
 */
#include "popover/PopoverViewController.h"

#include "core/Log.h"
#include "covers/CoverColor.h"
#include "desktop/Appearance.h"
#include "popover/CaseCoverView.h"
#include "popover/DiscCoverView.h"
#include "popover/FlippedDocView.h"
#include "popover/IntroTextView.h"
#include "popover/LayerView.h"
#include "popover/ManualView.h"
#include "popover/PopoverButton.h"
#include "popover/PopoverLabel.h"
#include "popover/PopoverRootView.h"
#include "ui/DesignColors.h"
#include "ui/WaveformView.h"

#include <QFontMetricsF>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace {

// Shared by every paragraph, so that the last one can differ in its bottom margin alone.
QTextBlockFormat paragraphStyle() {
    QTextBlockFormat style;
    style.setLineHeight(20, QTextBlockFormat::FixedHeight);
    style.setBottomMargin(12);
    style.setTextIndent(24);
    style.setLeftMargin(0);
    return style;
}

// The introduction as formatted text: the first sentence of the second paragraph set off, the
// last paragraph without space below. Positions are UTF-16 units of `text`; a line feed is one
// block separator of the document, so they map one to one.
std::unique_ptr<QTextDocument> introDocument(const QString& text, const QColor& primary) {
    auto document = std::make_unique<QTextDocument>();
    // Without this the document's default margin would shift the text and take width from the 300
    // px field.
    document->setDocumentMargin(0);
    QTextOption option = document->defaultTextOption();
    // A run with no break opportunity that is wider than the field is broken inside instead of
    // running past the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document->setDefaultTextOption(option);

    QTextCharFormat base;
    QFont font = PopoverViewController::systemFont(12);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    base.setFont(font);
    base.setForeground(primary);
    QTextCursor cursor(document.get());
    // Set while the document has a single empty block: each line feed in the inserted text then
    // starts a block that inherits this format.
    cursor.setBlockFormat(paragraphStyle());
    cursor.setBlockCharFormat(base);
    cursor.insertText(text, base);

    // Traced for "甲。\n乙！丙。": k is 2, s is 3 and end is 7. The full stop at 6 gives e = 7, then the
    // exclamation mark at 4 lowers it to 5, so units 3 to 5, "乙！", are set off. The marks are
    // searched one kind at a time, hence the comparison that keeps the earliest.
    const qsizetype k = text.indexOf(u'\n');
    if (k >= 0 && k + 1 < text.size()) {
        const qsizetype s = k + 1;
        qsizetype end = text.indexOf(u'\n', s);
        if (end < 0) end = text.size();
        qsizetype e = -1;
        for (const char16_t mark : {u'。', u'！', u'？'}) {
            const qsizetype at = text.indexOf(QChar(mark), s);
            if (at >= 0 && at < end && (e < 0 || at + 1 < e)) e = at + 1;
        }
        // With no mark inside the second paragraph e is still -1 and nothing is set off; an empty
        // second paragraph ends the same way.
        if (e > s) {
            QTextCharFormat lead;
            QFont semibold = PopoverViewController::systemFont(12, true);
            // Merging a format made with setFont overwrites all the font properties, so the letter
            // spacing has to be repeated here. The underline is set after setFont for the same
            // reason. The foreground is not in this format and stays as inserted.
            semibold.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
            lead.setFont(semibold);
            lead.setFontUnderline(true);
            lead.setUnderlineStyle(QTextCharFormat::SingleUnderline);
            lead.setUnderlineColor(primary);
            QTextCursor range(document.get());
            range.setPosition(int(s));
            range.setPosition(int(e), QTextCursor::KeepAnchor);
            range.mergeCharFormat(lead);
        }
    }
    if (!text.isEmpty()) {
        // setBlockFormat replaces the whole format, so it starts from the common style to keep the
        // line height and the indent. A text of one paragraph gets this format too.
        QTextBlockFormat last = paragraphStyle();
        last.setBottomMargin(0);
        QTextCursor tail(document.get());
        tail.movePosition(QTextCursor::End);
        tail.setBlockFormat(last);
    }
    return document;
}

} // namespace

// Asks the root view, so the tree must be loaded first; apply calls view() before this.
bool PopoverViewController::isDark() const {
    return Appearance::isDark(root_.get());
}

// The field keeps the exact value while the widget gets whole pixels, never below 0: 212.6 is
// stored and 213 is shown. fitIntroScroll goes on calculating from the stored value.
void PopoverViewController::setIntroScrollHeight(double height) {
    introScrollHeight = height;
    introScroll->setFixedHeight(int(std::lround(std::max(0.0, height))));
}

void PopoverViewController::apply(const PopoverState& state) {
    // Builds the tree on the first call; the view fields used below are null until then.
    view();
    // The cover hover reads this when the pointer enters, long after the state itself is gone.
    stateIsRecommend = state.isRecommend;
    const bool dark = isDark();
    logAppearanceChange(dark);
    const StateColors colors = stateColors(state, dark);

    applyStatusTexts(state, colors.ink);
    applyFooterTexts(state, colors.accent);
    togglePlayButton->setTint(colors.accent);
    nextTrackButton->setTint(colors.accent);
    applyNotice(state);
    applyTaste(state, colors.ink);
    applyWaveform(state);

    // Comes before the title and the relayout, which depend on the measures it sets.
    const double titleRoom = applyHeadShape(state);
    fitAlbumTitle(state, titleRoom);
    applyCovers(state, colors);
    applyAlbumTexts(state, colors);
    applyButtonSlot(state);
    // Needed although the head keeps its size: 87.8 and 88 both round to 88, so a change of frame,
    // text or slot width causes no resize. It passes down through the info block and its row to
    // the button slot, and must follow the texts because label widths come from their size hints.
    static_cast<ManualView*>(headView)->relayout();

    const double introHeight = applyIntroduction(state, colors.primary);
    const double noteHeight = applyNote(state);
    fitIntroScroll(state, introHeight, noteHeight);
    scrollIntroToTopOnNewAlbum(state);
    rootView->updateGeometry();
    if (QLayout* layout = rootView->layout()) layout->invalidate();
    rootView->update();
}

// lastApplyDark is empty before the first apply, so that one logs, and after it only a change
// does.
void PopoverViewController::logAppearanceChange(bool dark) {
    if (!lastApplyDark || *lastApplyDark != dark) {
        lastApplyDark = dark;
        Log::info(dark ? QStringLiteral("浮层按夜间取色") : QStringLiteral("浮层按浅色取色"));
    }
}

PopoverViewController::StateColors PopoverViewController::stateColors(const PopoverState& state,
                                                                      bool dark) {
    StateColors colors;
    colors.ink = designInk333().resolved(dark);
    // Both palette reads below depend on this flag, so a missing palette is never dereferenced.
    colors.usable = state.palette && !state.palette->neutral;
    colors.primary = colors.usable ? CoverColor::textColor(state.palette->pH, state.palette->pS,
                                                           state.palette->pL, dark, false)
                                   : colors.ink;
    // A usable palette whose sS is 0 still colours the primary text, but the accent falls back to
    // the ink.
    const bool accented = colors.usable && state.palette->sS > 0.001;
    colors.accent = accented ? CoverColor::textColor(state.palette->sH, state.palette->sS,
                                                     state.palette->sL, dark, true)
                             : colors.ink;
    return colors;
}

void PopoverViewController::applyStatusTexts(const PopoverState& state, const QColor& ink) {
    statusLabel->setText(state.statusTitle);
    statusLabel->setColor(ink);
    middleLabel->setText(state.statusMiddle);
    middleLabel->setHidden(state.statusMiddle.isEmpty());
}

void PopoverViewController::applyFooterTexts(const PopoverState& state, const QColor& accent) {
    // Kept for the hover code, which deepens this colour on entry and restores it on exit. If the
    // pointer is on the link during an apply, the new accent is shown deepened at once.
    reportBaseColor = accent;
    reportLabel->setColor(reportHovering ? hoverDeepened(accent, reportLabel) : accent);
    reportLabel->setText(state.introReported ? QStringLiteral("已举报")
                                             : QStringLiteral("举报错误"));
    // These texts differ in width; applyIntroduction places the footer again later in the same
    // apply.
    disclaimerLabel->setText(state.introSource == u"manual"
                                 ? QStringLiteral("本简介已通过资料校对")
                                 : QStringLiteral("本简介由 AI 生成，内容可能有误。"));
}

void PopoverViewController::applyNotice(const PopoverState& state) {
    if (state.noticeText.isEmpty()) {
        noticeBar->hide();
    } else {
        noticeLabel->setText(state.noticeText);
        // Resolved on each apply, so the colours follow an appearance that changed since the last
        // one.
        noticeBar->setBackgroundColor(noticeBgGreen().resolvedFor(noticeBar));
        noticeBar->setBorder(noticeGreen().resolvedFor(noticeBar), 1);
        noticeBar->show();
    }
}

void PopoverViewController::applyTaste(const PopoverState& state, const QColor& ink) {
    // A notice takes precedence: while it has text the taste line stays hidden.
    if (state.isRecommend && !state.tasteText.isEmpty() && state.noticeText.isEmpty()) {
        tasteLabel->setText(state.tasteText);
        tasteLabel->setTextFont(systemFont(10));
        tasteLabel->setColor(ink);
        tasteLabel->setLetterSpacing(0.5);
        tasteLabel->setLineHeight(20);
        tasteLabel->show();
    } else {
        tasteLabel->hide();
    }
}

void PopoverViewController::applyWaveform(const PopoverState& state) {
    waveformView->setHidden(state.isRecommend);
    // Animates only while it is also shown.
    waveformView->setAnimating(!state.isRecommend && state.isPlaying);
    waveformView->setTint(QColor());
}

// Which cover frame shows and the head's measures for it; returns the room for the album title.
double PopoverViewController::applyHeadShape(const PopoverState& state) {
    headView->setHidden(state.isOffState);
    discView->setHidden(state.isRecommend);
    caseView->setHidden(!state.isRecommend);

    // The block starts 12 px after its cover frame, 84 or 100 px wide. Of the 300 px of content
    // that leaves 300 - 96 = 204 or 300 - 112 = 188 for the title label, and the one-line test
    // uses 4 px less.
    headHeight = state.isRecommend ? 87.8 : 88;
    infoLeading = state.isRecommend ? 112 : 96;
    albumLabel->setPreferredMaxLayoutWidth(state.isRecommend ? 188 : 204);
    const double titleRoom = state.isRecommend ? 184 : 200;
    // Exactly what the stacks take: three 18 px buttons with two gaps of 8 make 70, two 20 px
    // buttons with one gap make 48.
    slotWidth = state.isRecommend ? 70 : 48;
    headView->setFixedHeight(int(std::lround(headHeight)));
    return titleRoom;
}

// The largest title size that fits one line in `titleRoom`, else two lines at the smallest.
void PopoverViewController::fitAlbumTitle(const PopoverState& state, double titleRoom) {
    // With 184 px of room, a title measuring 210 at 32 and 183 at 28 gets 28 on one line. One too
    // wide even at 24, or an empty one, keeps 20 and may use two lines.
    int size = 20;
    if (!state.album.isEmpty()) {
        for (const int candidate : {32, 28, 24}) {
            if (QFontMetricsF(systemFont(candidate, true)).horizontalAdvance(state.album) <=
                titleRoom) {
                size = candidate;
                break;
            }
        }
    }
    // titleSize_ starts at 0, so the first apply sets the font; later ones do so only when the
    // size changes.
    if (titleSize_ != size) {
        titleSize_ = size;
        albumLabel->setTextFont(systemFont(size, true));
    }
    albumLabel->setMaximumNumberOfLines(size > 20 ? 1 : 2);
}

void PopoverViewController::applyCovers(const PopoverState& state, const StateColors& colors) {
    // Both frames are updated, whichever is shown. The case gets the placeholder when there is no
    // cover, while the disc is handed the empty value.
    discView->setCover(state.cover);
    caseView->setCoverImage(state.cover ? *state.cover : placeholderCover());
    discView->setSpinning(state.isPlaying);
    caseView->setSpineColor(colors.usable ? std::optional<QColor>(colors.accent) : std::nullopt);
}

void PopoverViewController::applyAlbumTexts(const PopoverState& state, const StateColors& colors) {
    albumLabel->setText(state.album);
    albumLabel->setColor(colors.primary);
    artistLabel->setText(state.artist);
    artistLabel->setColor(colors.accent);
    QString year = state.year;
    // Until one of these flags is set, a missing year stays blank instead of being called unknown.
    if (year.isEmpty() && (state.yearSettled || state.yearPlaceholderDue)) {
        year = QStringLiteral("年代未知");
    }
    yearLabel->setText(year);
    yearLabel->setColor(colors.accent);
}

void PopoverViewController::applyButtonSlot(const PopoverState& state) {
    platformStack->setHidden(!state.isRecommend);
    transportStack->setHidden(state.isRecommend);
    // The symbol shows what a click will do, so a playing state shows pause.
    togglePlayButton->setSymbol(state.isPlaying ? QStringLiteral("pause") : QStringLiteral("play"),
                                16, QFont::Normal,
                                state.isPlaying ? QStringLiteral("暂停") : QStringLiteral("播放"));
}

// Returns the height the introduction and its footer ask for.
double PopoverViewController::applyIntroduction(const PopoverState& state, const QColor& primary) {
    const QString text = stripMarkdownLite(state.intro);
    introField->setDocument(introDocument(text, primary));
    // Rounded up so that the whole-pixel geometry does not cut the last line. A height of 143.2
    // gives 144; with a footer the document is 172 tall and the footer fills 160 to 172, a gap of
    // 16 plus its own 12.
    const double h = std::ceil(introField->fittingHeight());
    introField->setGeometry(0, 0, 300, int(h));
    const bool footer = state.introIsGenerated && !state.intro.isEmpty();
    const double f = footer ? 28 : 0;
    introDoc->resize(300, int(h + f));
    footerView->setGeometry(0, int(h + 16), 300, 12);
    // Its texts may have changed at the same size.
    static_cast<ManualView*>(footerView)->relayout();
    footerView->setHidden(!footer);
    return h + f;
}

// Returns the height the note takes with its spacing, 0 when there is none.
double PopoverViewController::applyNote(const PopoverState& state) {
    noteLabel->setText(state.note);
    noteLabel->setHidden(state.note.isEmpty());
    // The 16 is the content stack's spacing, which a hidden note does not take.
    return state.note.isEmpty() ? 0 : std::ceil(noteLabel->heightForWidth(300)) + 16;
}

void PopoverViewController::fitIntroScroll(const PopoverState& state, double introHeight,
                                           double noteHeight) {
    // The fixed part of the popover: margin 20, status row 17, gap 16, head 87.8 or 88, gap 16,
    // margin 20. Changing any of these in the layout code means changing this sum.
    const double b = state.isRecommend ? 176.8 : 177;
    // If maxTotalHeight were 480 and the note took 46, 257 would be left: an introduction of 600
    // gets 257 and one of 120 keeps 120. The floor of 40 applies only to this estimate.
    setIntroScrollHeight(std::min(std::max(maxTotalHeight - (b + noteHeight), 40.0), introHeight));
    introScroll->setHidden(state.intro.isEmpty());

    // isHidden reads the widget's own flag, so this also works while the popover is off the
    // screen.
    if (!introScroll->isHidden()) {
        // What the estimate above leaves out (the notice, the taste text) is fitted here.
        for (int round = 0; round < 3; ++round) {
            // Measures the real height and takes the excess off the scroll area, going below 40
            // and down to 0 if it must. It only shrinks, and repeats because each height set is
            // rounded.
            const double fitting = fittingHeight();
            if (fitting - maxTotalHeight <= 0.5) break;
            if (introScrollHeight <= 0) break;
            setIntroScrollHeight(std::max(0.0, introScrollHeight + (maxTotalHeight - fitting)));
        }
    }
}

void PopoverViewController::scrollIntroToTopOnNewAlbum(const PopoverState& state) {
    const QString key = state.artist + u'|' + state.album;
    // Applying the same album again leaves the reader's scroll position alone. The first key is at
    // least "|", so it always differs from the empty initial one.
    if (key != lastIntroKey) {
        lastIntroKey = key;
        introScroll->verticalScrollBar()->setValue(0);
        introScroll->horizontalScrollBar()->setValue(0);
    }
}
