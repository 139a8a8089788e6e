/*
 * Checks what PopoverViewController::apply makes of a PopoverState: texts, colours, the styled
 * introduction, visibility and heights. Tests start from trackState() or recommendState(), or from
 * a bare state, change a few fields, apply the state to the fixture's controller and read its
 * widgets back. One controller often takes several states in a row, so those checks also show that
 * nothing lingers from the state before. stripMarkdownLite is tested on its own, without the
 * fixture.
 */
#include "PopoverFixture.h"

#include "core/Log.h"
#include "covers/CoverColor.h"
#include "popover/SystemColors.h"
#include "ui/DesignColors.h"

#include <QFontMetricsF>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace {

// Marks go only in pairs, so an unclosed ** stays. A heading mark counts only at the start of a
// line and has at most six signs: of seven, six are removed and "# 七个" is left. The space removed
// after it includes line breaks, which is why a lone # takes the blank line below along.
TEST(StripMarkdownLite, RemovesMarksAndKeepsTheWords) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"**粗体**与__强调__", "粗体与强调"},
        {"一个*斜体*和`代码`", "一个斜体和代码"},
        {"## 标题\n正文", "标题\n正文"},
        {"第一行\n### 小节 后文\n末行", "第一行\n小节 后文\n末行"},
        {"中间的 # 号留下", "中间的 # 号留下"},
        {"#\n\n下一段", "下一段"},
        {"**没有收尾", "**没有收尾"},
        {"####### 七个", "# 七个"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PopoverViewController::stripMarkdownLite(QString::fromUtf8(c.in)),
                  QString::fromUtf8(c.out))
            << c.in;
    }
}

// The positions of the introduction that are set off (semibold and underlined).
QList<int> emphasisOf(const QTextDocument& document) {
    QList<int> at;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            // A fragment is a run of characters in one format, so one check settles all of it.
            // Bold or underline alone does not count as set off.
            if (format.fontWeight() < QFont::DemiBold || !format.fontUnderline()) continue;
            // Positions count UTF-16 units from the start of the document, with one for each
            // paragraph break.
            for (int i = 0; i < fragment.length(); ++i)
                at << fragment.position() + i;
        }
    }
    return at;
}

// The end is left out: range(5, 8) gives 5, 6, 7.
QList<int> range(int from, int to) {
    QList<int> out;
    for (int i = from; i < to; ++i)
        out << i;
    return out;
}

// In the third case the first paragraph fills positions 0 to 3 and the break is 4, so the second
// paragraph's six-character sentence, its full stop included, is 5 to 10. A question or
// exclamation mark ends a sentence as well. Without an end mark in the second paragraph nothing is
// set off, even if a third paragraph has one. In the last case 🎵 takes 4 and 5, 好 takes 6 and ！
// takes 7.
TEST_F(PopoverTest, TheFirstSentenceOfTheSecondParagraphIsSetOff) {
    const struct {
        const char* intro;
        QList<int> expected;
    } cases[] = {
        {"只有一段。没有换行。", {}},
        {"第一段。\n第二段没有句号", {}},
        {"第一段。\n第二段开头。后面还有！", range(5, 11)},
        {"第一段。\n问句？然后。", range(5, 8)},
        {"第一段。\n第二段\n第三段。", {}},
        {"第一段。\n", {}},
        // A character outside the basic plane takes two UTF-16 units.
        {"😀。\n🎵好！尾", range(4, 8)},
    };
    for (const auto& c : cases) {
        PopoverState state = trackState();
        state.intro = QString::fromUtf8(c.intro);
        controller->apply(state);
        EXPECT_EQ(emphasisOf(controller->introField->document()), c.expected) << c.intro;
    }
}

TEST_F(PopoverTest, IntroductionParagraphsHaveTheirStyleAndTheLastNoSpaceBelow) {
    PopoverState state = trackState();
    state.intro = QStringLiteral("一。\n二。\n三。");
    state.palette = RawPalette{200, 0.6, 0.5, 20, 0.7, 0.5, false, 0.4};
    controller->apply(state);
    const QTextDocument& document = controller->introField->document();
    ASSERT_EQ(document.blockCount(), 3);
    const QColor primary = CoverColor::textColor(200, 0.6, 0.5, false, false);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat style = block.blockFormat();
        // The fixed line height keeps the text's height independent of the font's own metrics, so
        // the exact geometry below can be expected.
        EXPECT_EQ(style.lineHeight(), 20);
        EXPECT_EQ(style.lineHeightType(), int(QTextBlockFormat::FixedHeight));
        // Two characters of 12 pixels.
        EXPECT_EQ(style.textIndent(), 24);
        EXPECT_EQ(style.bottomMargin(), block.next().isValid() ? 12 : 0);
        const QTextCharFormat chars = block.begin().fragment().charFormat();
        EXPECT_EQ(chars.foreground().color(), primary);
        EXPECT_EQ(chars.font().pixelSize(), 12);
        EXPECT_NEAR(chars.font().letterSpacing(), 0.6, 0.01);
    }
    // Three one-line paragraphs: 3 × 20 + 2 × 12.
    EXPECT_EQ(controller->introField->geometry(), QRect(0, 0, 300, 84));
    // The footer starts 16 below the text, 84 + 16 = 100, and is 12 high; together these are the
    // 28 added to the document's height on the next line.
    EXPECT_EQ(controller->footerView->geometry(), QRect(0, 100, 300, 12));
    EXPECT_EQ(controller->introDoc->height(), 84 + 28);
}

TEST_F(PopoverTest, TheTitleTakesTheLargestSizeThatFitsOnOneLine) {
    // Measures with the controller's own font, since text widths depend on the fonts installed.
    auto width = [](const QString& text, int size) {
        return QFontMetricsF(PopoverViewController::systemFont(size, true)).horizontalAdvance(text);
    };
    // A title between the 28 and the 32 widths of the track view's 200 points.
    QString mid = QStringLiteral("W");
    // The title is grown by measuring rather than written out, so that it is too wide at 32 and
    // fits at 28 whatever the font.
    while (!(width(mid, 32) > 200 && width(mid, 28) <= 200))
        mid += u'W';
    // Sizes are tried from 32 through 28 and 24 down to 20, which is taken even if the title does
    // not fit. An empty title gets 20 as well. The title built above fits 200 points at 28 but
    // perhaps not 184, so its expected size in the narrower view is worked out by the same steps.
    const struct {
        QString album;
        bool recommend;
        int size;
        int lines;
    } cases[] = {
        {QStringLiteral("Blue"), false, 32, 1},
        {mid, false, 28, 1},
        {QStringLiteral("The Freewheelin' Bob Dylan and Friends Collected"), false, 20, 2},
        {QString(), false, 20, 2},
        // The non-playing view has only 184 points.
        {mid, true,
         width(mid, 28) <= 184   ? 28
         : width(mid, 24) <= 184 ? 24
                                 : 20,
         1},
    };
    for (const auto& c : cases) {
        PopoverState state = c.recommend ? recommendState() : trackState();
        state.album = c.album;
        controller->apply(state);
        EXPECT_EQ(controller->albumLabel->font().pixelSize(), c.size) << c.album.toStdString();
        // Only the smallest size may wrap onto a second line; the larger ones are chosen because
        // one line is enough.
        EXPECT_EQ(controller->albumLabel->maximumNumberOfLines(), c.size > 20 ? 1 : 2);
        // The label's layout width is 4 more than the room the title is measured against: 204 for
        // 200 and 188 for 184.
        EXPECT_EQ(controller->albumLabel->preferredMaxLayoutWidth(), c.recommend ? 188 : 204);
    }
}

TEST_F(PopoverTest, ColoursComeFromAUsablePaletteAndStayInkWithout) {
    const QColor ink = designInk333().light;
    const RawPalette full{200, 0.6, 0.5, 20, 0.7, 0.5, false, 0.4};
    RawPalette greySecond = full;
    // This one value close to 0 makes the accent fall back to ink while the title keeps the
    // palette's first colour. The neutral flag below drops both colours.
    greySecond.sS = 0.001;
    RawPalette neutral = full;
    neutral.neutral = true;
    // The expected colours come from the same CoverColor function, so the test proves which colour
    // goes where, not how it is computed. The last argument picks the accent and the one before it
    // the dark view.
    const QColor primary = CoverColor::textColor(200, 0.6, 0.5, false, false);
    const QColor accent = CoverColor::textColor(20, 0.7, 0.5, false, true);
    const struct {
        const char* name;
        std::optional<RawPalette> palette;
        QColor title, accent;
    } cases[] = {
        {"none", std::nullopt, ink, ink},
        {"neutral", neutral, ink, ink},
        {"grey secondary", greySecond, primary, ink},
        {"full", full, primary, accent},
    };
    for (const auto& c : cases) {
        PopoverState state = recommendState();
        state.palette = c.palette;
        controller->apply(state);
        EXPECT_EQ(controller->albumLabel->color(), c.title) << c.name;
        EXPECT_EQ(controller->artistLabel->color(), c.accent) << c.name;
        EXPECT_EQ(controller->yearLabel->color(), c.accent) << c.name;
        EXPECT_EQ(controller->reportLabel->color(), c.accent) << c.name;
        EXPECT_EQ(controller->togglePlayButton->tint(), c.accent) << c.name;
        EXPECT_EQ(controller->caseView->spineColor(), c.accent) << c.name;
        // The status line stays ink even with a full palette.
        EXPECT_EQ(controller->statusLabel->color(), ink) << c.name;
    }
    // In a dark view the ink and the palette's colours are the dark ones.
    withAppearance("dark");
    // The appearance is switched before the state is applied, so the colours read below are those
    // apply picks for the dark view.
    PopoverState state = trackState();
    state.palette = full;
    controller->apply(state);
    EXPECT_EQ(controller->statusLabel->color(), designInk333().dark);
    EXPECT_EQ(controller->albumLabel->color(), CoverColor::textColor(200, 0.6, 0.5, true, false));
}

TEST_F(PopoverTest, TextsYearFooterAndNoticeFollowTheState) {
    // A known year is shown as it is. Without one the label stays blank until the search is
    // settled or the placeholder is due; either is enough.
    const struct {
        const char* year;
        bool settled, due;
        const char* shown;
    } years[] = {
        {"", false, false, ""},
        {"", true, false, "年代未知"},
        {"", false, true, "年代未知"},
        {"1971", false, false, "1971"},
    };
    for (const auto& y : years) {
        PopoverState state = trackState();
        state.year = QString::fromUtf8(y.year);
        state.yearSettled = y.settled;
        state.yearPlaceholderDue = y.due;
        controller->apply(state);
        EXPECT_EQ(controller->yearLabel->text(), QString::fromUtf8(y.shown)) << y.year;
    }

    // Only the exact lower-case "manual" counts as checked by hand. An empty or differently
    // written source gets the notice for generated text.
    for (const char* source : {"manual", "ai", "", "Manual"}) {
        PopoverState state = trackState();
        state.introSource = QString::fromUtf8(source);
        controller->apply(state);
        EXPECT_EQ(controller->disclaimerLabel->text(),
                  QString::fromUtf8(source) == u"manual"
                      ? QStringLiteral("本简介已通过资料校对")
                      : QStringLiteral("本简介由 AI 生成，内容可能有误。"))
            << source;
    }

    PopoverState state = recommendState();
    state.introReported = true;
    // An introduction that was not generated needs no disclaimer, so the footer goes.
    state.introIsGenerated = false;
    controller->apply(state);
    EXPECT_EQ(controller->reportLabel->text(), QStringLiteral("已举报"));
    EXPECT_TRUE(controller->footerView->isHidden());
    EXPECT_FALSE(controller->tasteLabel->isHidden());
    EXPECT_EQ(controller->tasteLabel->text(), QStringLiteral("偏爱冷爵士。"));
    EXPECT_TRUE(controller->waveformView->isHidden());
    EXPECT_TRUE(controller->discView->isHidden());
    EXPECT_FALSE(controller->caseView->isHidden());
    EXPECT_EQ(controller->caseView->coverImage(), *state.cover);

    // A notice hides the taste text and shows in its greens.
    state.noticeText = QStringLiteral("服务维护通知");
    state.cover.reset();
    controller->apply(state);
    EXPECT_TRUE(controller->tasteLabel->isHidden());
    EXPECT_FALSE(controller->noticeBar->isHidden());
    EXPECT_EQ(controller->noticeLabel->text(), QStringLiteral("服务维护通知"));
    EXPECT_EQ(controller->noticeBar->backgroundColor(), noticeBgGreen().light);
    EXPECT_EQ(controller->noticeBar->borderColor(), noticeGreen().light);
    EXPECT_EQ(controller->caseView->coverImage(), PopoverViewController::placeholderCover());

    // The idle view with recommendations off drops the head.
    PopoverState off;
    off.statusTitle = QStringLiteral("Murvale");
    off.isRecommend = true;
    off.isOffState = true;
    controller->apply(off);
    EXPECT_TRUE(controller->headView->isHidden());
    EXPECT_TRUE(controller->introScroll->isHidden());
    EXPECT_TRUE(controller->middleLabel->isHidden());

    // The track view: the disc turns, the toggle shows pause.
    controller->apply(trackState());
    EXPECT_TRUE(controller->waveformView->animating());
    EXPECT_TRUE(controller->discView->spinning());
    EXPECT_EQ(controller->togglePlayButton->symbol(), QStringLiteral("pause"));
    EXPECT_TRUE(controller->platformStack->isHidden());
    PopoverState paused = trackState();
    paused.isPlaying = false;
    controller->apply(paused);
    EXPECT_FALSE(controller->waveformView->animating());
    EXPECT_EQ(controller->togglePlayButton->symbol(), QStringLiteral("play"));
    // The name read out tells what a click will do, as the symbol does, not the present state.
    EXPECT_EQ(controller->togglePlayButton->accessibleName(), QStringLiteral("播放"));
}

// A long introduction: many lines at 296 points.
QString longIntro() {
    // Each of the twelve repeats ends in a line break, so with the closing words there are 13
    // paragraphs.
    QString text;
    for (int i = 0; i < 12; ++i)
        text +=
            QStringLiteral("这是一段很长的介绍文字，用来撑满弹出框的高度，看看它会不会被截断。\n");
    return text + QStringLiteral("最后。");
}

TEST_F(PopoverTest, TheIntroductionTakesWhatTheCapLeavesAndFittingRoundsTakeTheRest) {
    PopoverState state = trackState();
    state.intro = longIntro();
    // The cap is set before apply, which works out the heights from it. In the track view 177 of
    // the 720 go to everything but the introduction, which leaves 543.
    controller->maxTotalHeight = 720;
    controller->apply(state);
    const double full = controller->introDoc->height();
    // If the text fitted, the next check would say nothing about the cap.
    ASSERT_GT(full, 720 - 177) << "the text is longer than the room";
    EXPECT_DOUBLE_EQ(controller->introScrollHeight, 720 - 177);
    EXPECT_LE(controller->fittingHeight(), 720);

    // A short text takes only its own height plus the footer.
    PopoverState shortText = trackState();
    controller->apply(shortText);
    EXPECT_DOUBLE_EQ(controller->introScrollHeight, controller->introDoc->height());

    // A note comes off the room first.
    state.note =
        QStringLiteral("未找到 mediaremote-adapter，当前是兜底模式：只能监听 Apple Music。");
    controller->apply(state);
    // The note's height is that of its text wrapped at 300 and rounded up, plus 16 of spacing.
    const double n = std::ceil(controller->noteLabel->heightForWidth(300)) + 16;
    EXPECT_DOUBLE_EQ(controller->introScrollHeight, 720 - (177 + n));

    // A notice is not in the estimate; the fitting rounds take it off.
    PopoverState notice = recommendState();
    notice.intro = longIntro();
    notice.noticeText = QStringLiteral("通知");
    controller->apply(notice);
    // Without the notice the introduction would get 720 - 176.8 = 543.2 in this view. A smaller
    // height shows that the fitting rounds did run, and they may end up to half a point over the
    // cap.
    EXPECT_LT(controller->introScrollHeight, 720 - 176.8);
    EXPECT_LE(controller->fittingHeight() - 720, 0.5);

    // A tiny cap: at least 40 first, then shrunk, never below 0.
    controller->maxTotalHeight = 100;
    // The state still carries the note, so the room left, 100 - (177 + n), is negative and the
    // minimum of 40 comes into play.
    controller->apply(state);
    EXPECT_GE(controller->introScrollHeight, 0);
    EXPECT_LT(controller->introScrollHeight, 40);
    // The computed height keeps its fraction, while the widget takes whole pixels, rounded to the
    // nearest.
    EXPECT_EQ(controller->introScroll->height(), int(std::lround(controller->introScrollHeight)));
}

TEST_F(PopoverTest, AnotherAlbumScrollsTheIntroductionToItsTopTheSameKeepsThePlace) {
    PopoverState state = trackState();
    state.intro = longIntro();
    controller->maxTotalHeight = 300;
    controller->apply(state);
    // The scroll bar has a range only once the view is laid out. Before that, setValue(80) would
    // be clamped, which the assertion below guards against.
    layOut();
    QScrollBar* bar = controller->introScroll->verticalScrollBar();
    bar->setValue(80);
    ASSERT_EQ(bar->value(), 80);
    // A longer text for the same album keeps the reader's place; the new album title below is what
    // sends it back to 0.
    state.intro += QStringLiteral("\n又来了一段。");
    controller->apply(state);
    EXPECT_EQ(bar->value(), 80);
    state.album = QStringLiteral("Sketches of Spain");
    controller->apply(state);
    EXPECT_EQ(bar->value(), 0);
}

// Each state is compared with the last appearance logged, not with all seen so far: two light
// applies give one line, and going back to light after dark gives another.
TEST_F(PopoverTest, TheAppearanceIsLoggedOnlyWhenItChanges) {
    controller->apply(trackState());
    controller->apply(trackState());
    withAppearance("dark");
    controller->apply(trackState());
    withAppearance("light");
    controller->apply(trackState());
    // Flushed first, so that lines still waiting are on record when the log is read. Other entries
    // are then filtered out by their opening words.
    Log::flush();
    QStringList lines;
    for (const QString& line : home.systemLog()) {
        if (line.startsWith(QStringLiteral("浮层按"))) lines << line;
    }
    EXPECT_EQ(lines,
              (QStringList{QStringLiteral("浮层按浅色取色"), QStringLiteral("浮层按夜间取色"),
                           QStringLiteral("浮层按浅色取色")}));
}

TEST_F(PopoverTest, RendersEveryLookInLightAndDark) {
    PopoverState daily = recommendState();
    daily.tasteText.clear();
    daily.introSource = QStringLiteral("manual");
    daily.noticeText = QStringLiteral("新版本 2.0 已发布，点此查看");
    PopoverState empty;
    empty.statusTitle = QStringLiteral("偶遇好碟");
    empty.album = QStringLiteral("（暂无推荐）");
    empty.intro = QStringLiteral("专辑库暂时是空的，重启 App 会再试一次。");
    empty.isRecommend = true;
    PopoverState off;
    off.statusTitle = QStringLiteral("Murvale");
    off.statusMiddle = QStringLiteral("本周欣赏0张 / 听完0张");
    off.tasteText = QStringLiteral("偏爱冷爵士。");
    off.isRecommend = true;
    off.isOffState = true;
    const std::pair<const char*, PopoverState> looks[] = {
        {"playing", trackState()},
        {"recommendation", recommendState()},
        {"daily", daily},
        {"empty", empty},
        {"off", off},
    };
    // Five looks in two appearances give ten pictures, with names such as playing-light. The
    // appearance is set before the states are applied, so each is coloured for it.
    for (const char* appearance : {"light", "dark"}) {
        withAppearance(appearance);
        for (const auto& [name, state] : looks) {
            controller->apply(state);
            savePicture(
                QStringLiteral("%1-%2").arg(QLatin1String(name), QLatin1String(appearance)));
            const QImage picture = controller->view()->grab().toImage();
            // The picture may have more pixels than points on a dense screen, so the width is
            // compared in device-independent units.
            EXPECT_EQ(picture.deviceIndependentSize().width(), 340) << name;
            // The solid part of the backdrop below the fade.
            if (controller->view()->height() > 220) {
                // Taken near the lower left corner, in the picture's own pixels. The expected
                // opacity is 0.7; the tolerance of 0.02 is about five steps of an 8-bit channel,
                // enough to absorb rounding.
                const QColor bottom = picture.pixelColor(2, picture.height() - 2);
                EXPECT_NEAR(bottom.alphaF(), 0.7, 0.02) << name;
            }
        }
    }
}

} // namespace
