/*
 * Builds the popover's widgets on the first call of view(), then wires clicks and hovers to them,
 * and draws the picture used when there is no cover. A vertical layout stacks the main rows, while
 * the notice, the head and the footer place their children by hand through callbacks that read the
 * current measures, so apply can change a measure and ask for a relayout. Construction order
 * matters: rows measure their buttons when made, and the click and hover helpers need finished
 * widgets. Hovers share the application's stack of override cursors, so their pushes and pops have
 * to pair up.
 */
#include "popover/PopoverViewController.h"

#include "desktop/Appearance.h"
#include "popover/CaseCoverView.h"
#include "popover/ClickTarget.h"
#include "popover/DiscCoverView.h"
#include "popover/FlippedDocView.h"
#include "popover/HoverHelper.h"
#include "popover/IntroTextView.h"
#include "popover/ManualView.h"
#include "popover/PassthroughView.h"
#include "popover/PlatformLinks.h"
#include "popover/PopoverButton.h"
#include "popover/PopoverLabel.h"
#include "popover/PopoverRootView.h"
#include "popover/SystemColors.h"
#include "ui/DesignColors.h"
#include "ui/WaveformView.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Qt stacks override cursors, so each push needs exactly one popCursor; a missing one would leave
// the hand showing across the application.
void pushPointingHand() {
    QGuiApplication::setOverrideCursor(Qt::PointingHandCursor);
}

// Takes off only the top entry, so an outer hover that has pushed its own hand keeps it.
void popCursor() {
    QGuiApplication::restoreOverrideCursor();
}

PopoverLabel* makeLabel(PopoverLabel::Kind kind, QWidget* parent, int pixelSize, bool semibold) {
    auto* label = new PopoverLabel(kind, parent);
    label->setTextFont(PopoverViewController::systemFont(pixelSize, semibold));
    return label;
}

// A row of views side by side, as small as they ask to be.
QWidget* makeRow(QWidget* parent, int spacing, std::initializer_list<QWidget*> views) {
    // Adding the views to the layout makes the row their parent, which is how buttons created
    // without one get an owner.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* view : views)
        layout->addWidget(view, 0, Qt::AlignVCenter);
    // Measured once, here, so the views must already have their fixed sizes. Three buttons of 18
    // with a spacing of 8 give 70 by 18.
    row->setFixedSize(row->sizeHint());
    return row;
}

} // namespace

QFont PopoverViewController::systemFont(int pixelSize, bool semibold) {
    // The family follows the desktop's setting; the size is in pixels, like the fixed geometry
    // around the text.
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(pixelSize);
    font.setWeight(semibold ? QFont::DemiBold : QFont::Normal);
    return font;
}

// Loads on first use. root_ is set at the very start of loading, so later calls return the same
// widget, which the controller keeps owning.
QWidget* PopoverViewController::view() {
    if (!root_) loadView();
    return root_.get();
}

void PopoverViewController::connectAction(PopoverButton* button,
                                          void (PopoverViewController::*action)()) {
    // The button is also the context object, so the connection ends when the button is destroyed.
    QObject::connect(button, &QAbstractButton::clicked, button,
                     [this, action] { (this->*action)(); });
}

// The builders fill the view fields that stackContent, the click targets and the hovers then read,
// so those come last. layoutHead closes the sequence to give the head's children their first
// places.
void PopoverViewController::loadView() {
    QWidget* root = makeRootView();
    QVBoxLayout* contentStack = makeContentStack(root);
    QWidget* statusRow = buildStatusRow(root);
    buildNoticeBar(root);
    buildTasteLabel(root);
    buildHead(root);
    buildIntroduction(root);
    buildNoteLabel(root);
    stackContent(contentStack, statusRow);
    addClickTargets();
    addHoverBehaviours();
    layoutHead();
}

QWidget* PopoverViewController::makeRootView() {
    root_ = std::make_unique<PopoverRootView>();
    rootView = root_.get();
    QWidget* root = root_.get();
    // 300 px of content plus a margin of 20 on each side; the width 300 is used throughout for
    // texts and the introduction.
    root->setFixedWidth(340);
    root->resize(340, 420);
    // The callback is looked up when the change happens, so it may be set or replaced after the
    // view is loaded.
    rootView->onAppearanceChanged = [this] {
        if (onAppearanceChanged) onAppearanceChanged();
    };
    rootView->onWillDisappear = [this] { viewWillDisappear(); };
    return root;
}

QVBoxLayout* PopoverViewController::makeContentStack(QWidget* root) {
    auto* contentStack = new QVBoxLayout(root);
    // These margins and the spacing are part of the fixed height that fitIntroScroll subtracts;
    // change them together.
    contentStack->setContentsMargins(20, 20, 20, 20);
    contentStack->setSpacing(16);
    return contentStack;
}

QWidget* PopoverViewController::buildStatusRow(QWidget* root) {
    auto* statusRow = new QWidget(root);
    // Also a term of the fixed height in fitIntroScroll.
    statusRow->setFixedHeight(17);
    waveformView = new WaveformView(statusRow);
    waveformView->setFixedSize(11, 12);
    statusLabel = makeLabel(PopoverLabel::Kind::oneLine, statusRow, 14, true);
    // The status text keeps its full width, while the middle text, with its Preferred policy, is
    // the one that gives way when the row is tight.
    statusLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    middleLabel = makeLabel(PopoverLabel::Kind::oneLine, statusRow, 10, false);
    middleLabel->setColor(designPaleAE());
    middleLabel->setAlignment(Qt::AlignHCenter);
    middleLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    buildStatusButtons(statusRow);
    arrangeStatusRow(statusRow);
    return statusRow;
}

void PopoverViewController::buildStatusButtons(QWidget* statusRow) {
    checkButton = new PopoverButton(statusRow);
    checkButton->setSymbol(QStringLiteral("waveform.path.ecg.rectangle"), 14, QFont::Normal,
                           QStringLiteral("音质体检"));
    checkButton->setToolTip(QStringLiteral("音质体检"));
    // Fixed sizes are set before arrangeStatusRow, because makeRow measures the buttons when it is
    // called.
    checkButton->setFixedSize(20, 17);
    gearButton = new PopoverButton(statusRow);
    gearButton->setSymbol(QStringLiteral("gearshape"), 14, QFont::Normal, QStringLiteral("设置"));
    gearButton->setToolTip(QStringLiteral("设置"));
    gearButton->setFixedSize(18, 17);
    powerButton = new PopoverButton(statusRow);
    powerButton->setSymbol(QStringLiteral("power"), 14, QFont::Normal, QStringLiteral("退出"));
    powerButton->setToolTip(QStringLiteral("退出"));
    powerButton->setFixedSize(17, 17);
    for (PopoverButton* button : {checkButton, gearButton, powerButton}) {
        button->setTint(designInk333());
        // Reachable with the Tab key, but a click does not move the focus to them.
        button->setFocusPolicy(Qt::TabFocus);
    }
    connectAction(checkButton, &PopoverViewController::checkTapped);
    connectAction(gearButton, &PopoverViewController::settingsTapped);
    connectAction(powerButton, &PopoverViewController::quitTapped);
}

void PopoverViewController::arrangeStatusRow(QWidget* statusRow) {
    auto* left = new QWidget(statusRow);
    auto* leftLayout = new QHBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(4);
    leftLayout->addWidget(waveformView, 0, Qt::AlignVCenter);
    leftLayout->addWidget(statusLabel, 0, Qt::AlignVCenter);
    // 20 + 12 + 18 + 12 + 17 makes this group 79 px wide.
    QWidget* right = makeRow(statusRow, 12, {checkButton, gearButton, powerButton});
    auto* row = new QHBoxLayout(statusRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(left);
    // Equal spacers keep the middle text centred between its neighbours.
    row->addStretch(1);
    row->addWidget(middleLabel);
    row->addStretch(1);
    row->addWidget(right);
}

void PopoverViewController::buildNoticeBar(QWidget* root) {
    auto* bar = new ManualView(root);
    noticeBar = bar;
    noticeBar->setCornerRadius(8);
    noticeBar->setBorder(QColor(), 1);
    noticeLabel = makeLabel(PopoverLabel::Kind::oneLine, bar, 11, false);
    noticeLabel->setColor(designInk333());
    noticeCloseButton = new PopoverButton(bar);
    noticeCloseButton->setSymbol(QStringLiteral("xmark"), 10, QFont::DemiBold,
                                 QStringLiteral("关闭通知"));
    noticeCloseButton->setTint(noticeGreen());
    noticeCloseButton->setFixedSize(24, 24);
    noticeCloseButton->setFocusPolicy(Qt::NoFocus);
    connectAction(noticeCloseButton, &PopoverViewController::noticeCloseTapped);
    // The height follows the label's text height with 7 px above and below.
    bar->hint = [this] { return QSize(300, 7 + noticeLabel->sizeHint().height() + 7); };
    // At a width of 300 the close button starts at 268 and the label runs from 10 to 262, which
    // leaves 6 px between them. The max keeps a very narrow bar from giving the label a negative
    // width.
    bar->place = [this, bar] {
        const int w = bar->width();
        const int h = bar->height();
        noticeCloseButton->move(w - 8 - 24, (h - 24) / 2);
        noticeLabel->setGeometry(10, 7, std::max(0, noticeCloseButton->x() - 6 - 10), h - 14);
    };
    bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // A hidden widget takes neither height nor spacing in the stack, so the bar costs nothing
    // until applyNotice shows it.
    bar->hide();
}

void PopoverViewController::buildTasteLabel(QWidget* root) {
    tasteLabel = makeLabel(PopoverLabel::Kind::wrapping, root, 10, false);
    tasteLabel->setColor(designInk333());
    // The content width, so the text wraps at the popover's margins.
    tasteLabel->setPreferredMaxLayoutWidth(300);
    tasteLabel->hide();
}

// The two cover frames and the album texts.
void PopoverViewController::buildHead(QWidget* root) {
    // The head nests hand-placed views: head, info block, info row, button slot. Each places its
    // own children, and a relayout of the head reaches the innermost one.
    auto* head = new ManualView(root);
    headView = head;
    head->setFixedHeight(88);
    discView = new DiscCoverView(head, bundle_);
    caseView = new CaseCoverView(head, bundle_);
    auto* block = new ManualView(head);
    infoBlock = block;
    albumLabel = makeLabel(PopoverLabel::Kind::wrapping, block, 20, true);
    // Starting values only; fitAlbumTitle and applyHeadShape set the line count and the wrap width
    // on each apply.
    albumLabel->setMaximumNumberOfLines(2);
    albumLabel->setPreferredMaxLayoutWidth(204);
    auto* row = new ManualView(block);
    infoRow = row;
    artistLabel = makeLabel(PopoverLabel::Kind::oneLine, row, 12, true);
    yearLabel = makeLabel(PopoverLabel::Kind::oneLine, row, 10, false);
    buildButtonSlot(row);
    row->place = [this] { layoutInfoRow(); };
    // The title hangs from the top and the info row sits on the bottom: in a block 88 high the row
    // starts at 56. The title's height is computed for the width it really gets.
    block->place = [this, block] {
        const int w = block->width();
        albumLabel->setGeometry(0, 0, w, albumLabel->heightForWidth(w));
        infoRow->setGeometry(0, block->height() - 32, w, 32);
        // The row's texts may have changed at the same size.
        layoutInfoRow();
    };
    head->place = [this] { layoutHead(); };
}

// The slot at the end of the info row holds either the platform buttons or the transport.
void PopoverViewController::buildButtonSlot(QWidget* row) {
    auto* slot = new ManualView(row);
    buttonSlot = slot;
    // Created without a parent; makeRow below adopts them.
    amSearchButton = new PopoverButton();
    qqSearchButton = new PopoverButton();
    neteaseSearchButton = new PopoverButton();
    for (PopoverButton* button : {amSearchButton, qqSearchButton, neteaseSearchButton})
        button->setFixedSize(18, 18);
    togglePlayButton = new PopoverButton();
    nextTrackButton = new PopoverButton();
    // The play button gets no symbol here, since applyButtonSlot chooses between play and pause
    // for each state.
    setupTransportButton(togglePlayButton, &PopoverViewController::togglePlayTapped);
    setupTransportButton(nextTrackButton, &PopoverViewController::nextTrackTapped);
    togglePlayButton->setToolTip(QStringLiteral("播放/暂停"));
    nextTrackButton->setToolTip(QStringLiteral("下一首"));
    nextTrackButton->setSymbol(QStringLiteral("forward.end"), 16, QFont::Normal,
                               QStringLiteral("下一首"));
    platformStack = makeRow(slot, 8, {amSearchButton, qqSearchButton, neteaseSearchButton});
    transportStack = makeRow(slot, 8, {togglePlayButton, nextTrackButton});
    // Both stacks go to the right edge and the vertical centre, one over the other, because
    // applyButtonSlot shows one at a time. In a slot 20 high the platform stack, 18 high, sits at
    // y = 1.
    slot->place = [this, slot] {
        for (QWidget* stack : {platformStack, transportStack}) {
            stack->move(slot->width() - stack->width(), (slot->height() - stack->height()) / 2);
        }
    };
}

void PopoverViewController::buildIntroduction(QWidget* root) {
    introScroll = new QScrollArea(root);
    introScroll->setFrameShape(QFrame::NoFrame);
    // The bars are only hidden. Their values still hold the scroll position, which
    // scrollIntroToTopOnNewAlbum resets.
    introScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    introScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // applyIntroduction sets the document view's size itself; a resizable widget would be fitted
    // to the viewport instead.
    introScroll->setWidgetResizable(false);
    introScroll->setAttribute(Qt::WA_TranslucentBackground);
    introScroll->viewport()->setAutoFillBackground(false);
    introScroll->setAutoFillBackground(false);
    introScroll->setFocusPolicy(Qt::NoFocus);
    introDoc = new FlippedDocView();
    introDoc->setGeometry(0, 0, 300, 60);
    // From here on the scroll area owns introDoc, and with it the text field and the footer.
    introScroll->setWidget(introDoc);
    // The scroll area paints what it holds unless told not to.
    introDoc->setAutoFillBackground(false);
    // The same value introScrollHeight starts with, so the field and the widget agree before the
    // first apply.
    introScroll->setFixedHeight(60);
    introField = new IntroTextView(introDoc);
    buildIntroFooter();
}

// The line under the introduction: the disclaimer and the report link.
void PopoverViewController::buildIntroFooter() {
    auto* footer = new ManualView(introDoc);
    footerView = footer;
    // A provisional place; applyIntroduction moves the footer below the text once its height is
    // known.
    footer->setGeometry(0, 0, 300, 12);
    disclaimerLabel = makeLabel(PopoverLabel::Kind::oneLine, footer, 10, false);
    disclaimerLabel->setColor(designPaleAE());
    disclaimerLabel->setText(QStringLiteral("本简介由 AI 生成，内容可能有误。"));
    reportLabel = makeLabel(PopoverLabel::Kind::oneLine, footer, 10, false);
    reportLabel->setAlignment(Qt::AlignRight);
    reportLabel->setText(QStringLiteral("举报错误"));
    // Each label is only as wide as its words, so the report link's click and hover area does not
    // cover the empty space beside it. A link 40 px wide in the 300 px footer starts at 256 and
    // ends 4 px before the edge.
    footer->place = [this, footer] {
        disclaimerLabel->setGeometry(0, 0, disclaimerLabel->sizeHint().width(), 12);
        const int reportWidth = reportLabel->sizeHint().width();
        reportLabel->setGeometry(footer->width() - 4 - reportWidth, 0, reportWidth, 12);
    };
}

void PopoverViewController::buildNoteLabel(QWidget* root) {
    noteLabel = makeLabel(PopoverLabel::Kind::wrapping, root, 11, false);
    noteLabel->setColor(SystemColors::secondaryLabel());
    noteLabel->setPreferredMaxLayoutWidth(300);
    // Takes no room in the stack until applyNote has a text to show.
    noteLabel->hide();
}

void PopoverViewController::stackContent(QVBoxLayout* contentStack, QWidget* statusRow) {
    // The order here is the order from top to bottom. The notice, the taste text and the note are
    // hidden at this point, so they add no gaps until a state shows them.
    for (QWidget* arranged :
         {statusRow, static_cast<QWidget*>(noticeBar), static_cast<QWidget*>(tasteLabel), headView,
          static_cast<QWidget*>(introScroll), static_cast<QWidget*>(noteLabel)}) {
        contentStack->addWidget(arranged);
    }
    // A popover taller than its content keeps the content at the top.
    contentStack->addStretch(1);
}

// Click targets that are not buttons.
void PopoverViewController::addClickTargets() {
    // The disc is hidden while isRecommend is set, but the title remains, so the same action can
    // still be reached through it.
    new ClickTarget(discView, [this](QPointF) { coverOrTitleTapped(); });
    new ClickTarget(albumLabel, [this](QPointF) { coverOrTitleTapped(); });
    new ClickTarget(reportLabel, [this](QPointF) { reportTapped(); });
    // The only target that passes on where it was clicked; the others ignore the position.
    new ClickTarget(noticeBar, [this](QPointF at) { noticeBarTapped(at); });
}

// Hover behaviours, in their fixed order.
void PopoverViewController::addHoverBehaviours() {
    // Every call appends one helper to hoverHelpers, so this order fixes the indexes: checkButton
    // is 0, togglePlayButton 6, discView 8 and noticeCloseButton 12. The platform calls also
    // connect the action and choose the icon, so they must run just once.
    addButtonHover(checkButton);
    addButtonHover(gearButton);
    addButtonHover(powerButton);
    setupPlatformButton(amSearchButton, QStringLiteral("am"),
                        &PopoverViewController::amSearchTapped);
    setupPlatformButton(qqSearchButton, QStringLiteral("qq"),
                        &PopoverViewController::qqSearchTapped);
    setupPlatformButton(neteaseSearchButton, QStringLiteral("netease"),
                        &PopoverViewController::neteaseSearchTapped);
    addButtonHover(togglePlayButton);
    addButtonHover(nextTrackButton);
    addCoverHover(discView);
    addCoverHover(albumLabel);
    addReportHover();
    addNoticeHover();
    addButtonHover(noticeCloseButton);
}

void PopoverViewController::layoutHead() {
    if (!headView) return;
    // Both frames share the same corner, as applyHeadShape shows one of them.
    discView->setGeometry(0, 0, 84, 88);
    caseView->setGeometry(0, 0, 100, 88);
    const int leading = int(std::lround(infoLeading));
    // With a head 300 wide the block gets 204 px after the disc or 188 after the case, the same
    // widths the title label wraps to.
    infoBlock->setGeometry(leading, 0, std::max(0, headView->width() - leading),
                           headView->height());
    // Asked for explicitly, because the block's size may be unchanged while its texts or the slot
    // width are not.
    static_cast<ManualView*>(infoBlock)->relayout();
}

// With a row of 204 and a slot of 48 the buttons start at 156 and the texts may use 148; with 188
// and 70 it is 118 and 110. Each text takes its natural width up to that room, which keeps 8 px
// clear of the buttons.
void PopoverViewController::layoutInfoRow() {
    const int w = infoRow->width();
    const int slot = int(std::lround(slotWidth));
    buttonSlot->setGeometry(w - slot, (32 - 20) / 2, slot, 20);
    static_cast<ManualView*>(buttonSlot)->relayout();
    const int room = std::max(0, buttonSlot->x() - 8);
    artistLabel->setGeometry(0, 0, std::min(artistLabel->sizeHint().width(), room),
                             artistLabel->sizeHint().height());
    yearLabel->setGeometry(0, 20, std::min(yearLabel->sizeHint().width(), room),
                           yearLabel->sizeHint().height());
}

void PopoverViewController::setupPlatformButton(PopoverButton* button, const QString& platform,
                                                void (PopoverViewController::*action)()) {
    connectAction(button, action);
    const QString name = PlatformLinks::displayName(platform);
    button->setToolTip(name);
    // The picture is chosen in order: the one in the bundle, then the icon of the installed
    // player, and if neither is found the platform's name is shown as text.
    std::optional<QImage> icon = PlatformLinks::bundledIcon(platform, bundle_);
    if (!icon) {
        if (const auto id = PlatformLinks::bundleId(platform)) {
            icon = PlatformLinks::appIcon(*id, opener_);
        }
    }
    if (icon) {
        button->setImage(*icon, QSizeF(18, 18));
        // A picture has no words for a screen reader, so the name is given separately.
        button->setAccessibleName(name);
    } else {
        button->setTitle(name, systemFont(12));
        button->setTint(SystemColors::link());
    }
    // A title that does not fit is clipped.
    button->setFixedSize(18, 18);
    button->setFocusPolicy(Qt::TabFocus);
    // Platform buttons change only the cursor and get no wash behind them, unlike the other
    // buttons.
    addCursorHover(button);
}

void PopoverViewController::setupTransportButton(PopoverButton* button,
                                                 void (PopoverViewController::*action)()) {
    connectAction(button, action);
    // These two never take the keyboard focus, whereas the platform buttons can be reached with
    // Tab.
    button->setFocusPolicy(Qt::NoFocus);
    // Lasts until the first apply, which tints both transport buttons with the accent.
    button->setTint(SystemColors::secondaryLabel());
    button->setFixedSize(20, 20);
}

void PopoverViewController::addButtonHover(PopoverButton* button) {
    // Guarded pointers turn null when their widget is destroyed, so the callback never touches a
    // deleted button or wash.
    QPointer<PopoverButton> weakButton(button);
    // Shared by all calls of this one callback, so the wash is made on the first entry and reused
    // afterwards.
    auto underlay = std::make_shared<QPointer<PassthroughView>>();
    hoverHelpers.push_back(std::make_unique<HoverHelper>(button, [weakButton, underlay](bool on) {
        if (!weakButton) return;
        if (on) {
            QWidget* superview = weakButton->parentWidget();
            if (!*underlay && superview) {
                // The wash is a square of the button's height: a height of 17 gives 17 by 17 with
                // a corner radius of trunc(5.1) = 5.
                const int h = weakButton->height();
                // A sibling of the button, owned by the same parent; as a child it would be drawn
                // over the button's symbol.
                auto* made = new PassthroughView(superview);
                made->setCornerRadius(std::trunc(0.3 * h));
                made->resize(h, h);
                made->show();
                *underlay = made;
            }
            if (PassthroughView* view = *underlay) {
                // Kept centred on the button, which the layout may have moved.
                const QRect frame = weakButton->geometry();
                // Behind the 20 by 17 check button the 17 px square is moved 1 px to the right, as
                // the halved 3 is cut to a whole number.
                view->move(frame.x() + (frame.width() - view->width()) / 2,
                           frame.y() + (frame.height() - view->height()) / 2);
                view->stackUnder(weakButton);
                // Resolved on each entry, so the wash suits the current appearance.
                view->setBackgroundColor(hoverWash().resolvedFor(view));
            }
            pushPointingHand();
        } else {
            // The wash stays in place without a colour, ready for the next entry.
            if (PassthroughView* view = *underlay) view->setBackgroundColor(QColor());
            popCursor();
        }
    }));
}

void PopoverViewController::addCursorHover(QWidget* view) {
    hoverHelpers.push_back(std::make_unique<HoverHelper>(view, [](bool on) {
        if (on) {
            pushPointingHand();
        } else {
            popCursor();
        }
    }));
}

void PopoverViewController::addCoverHover(QWidget* view) {
    // Remembers whether this helper pushed a cursor. If the state changes while the pointer is
    // inside, the exit still pops exactly what the entry pushed.
    auto pushed = std::make_shared<bool>(false);
    hoverHelpers.push_back(std::make_unique<HoverHelper>(view, [this, pushed](bool on) {
        if (on) {
            // Read at the moment of entry: while isRecommend is set the cover and the title show
            // no hand, and the exit then has nothing to pop.
            if (stateIsRecommend) return;
            pushPointingHand();
            *pushed = true;
        } else if (*pushed) {
            popCursor();
            *pushed = false;
        }
    }));
}

void PopoverViewController::addReportHover() {
    // The label's own flag, so an exit never pops a cursor its entry did not push.
    auto pushed = std::make_shared<bool>(false);
    hoverHelpers.push_back(std::make_unique<HoverHelper>(reportLabel, [this, pushed](bool on) {
        if (on) {
            // Before the first apply there is no base colour to deepen, so the entry is ignored.
            if (!reportBaseColor) return;
            reportHovering = true;
            reportLabel->setColor(hoverDeepened(*reportBaseColor, reportLabel));
            pushPointingHand();
            *pushed = true;
        } else {
            // Cleared first, so a later apply uses the plain accent. The colour restored is the
            // latest one, which may differ from that at entry.
            reportHovering = false;
            if (reportBaseColor) reportLabel->setColor(*reportBaseColor);
            if (*pushed) {
                popCursor();
                *pushed = false;
            }
        }
    }));
}

void PopoverViewController::addNoticeHover() {
    hoverHelpers.push_back(std::make_unique<HoverHelper>(noticeBar, [this](bool on) {
        // Computed from the base each time, so repeated entries do not darken the bar further and
        // a change of appearance is picked up.
        const QColor base = noticeBgGreen().resolvedFor(noticeBar);
        noticeBar->setBackgroundColor(on ? hoverDeepened(base, noticeBar) : base);
        if (on) {
            pushPointingHand();
        } else {
            popCursor();
        }
    }));
}

QImage PopoverViewController::drawPlaceholderCover(const std::optional<QImage>& icon, bool dark) {
    constexpr int scale = 2;
    // 84 units square at two pixels each, so 168 by 168 pixels. Once the ratio is set, the painter
    // works in the 84 units.
    QImage image(84 * scale, 84 * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(SystemColors::controlBackground().resolved(dark));
    image.setDevicePixelRatio(scale);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The width test also protects the division by the width below.
    if (icon && icon->width() > 0) {
        // A converted copy, so the caller's icon keeps its own colours; the format has the alpha
        // channel that the tinting relies on.
        QImage tinted = icon->convertToFormat(QImage::Format_ARGB32_Premultiplied);
        {
            QPainter tint(&tinted);
            // Colours only where the icon already has pixels and keeps their alpha, so the shape
            // stays and only its colour changes.
            tint.setCompositionMode(QPainter::CompositionMode_SourceAtop);
            tint.fillRect(tinted.rect(), designPaleAE().resolved(dark));
        }
        // The icon is drawn 34 wide between margins of 25, with its proportions kept: one of 36 by
        // 18 becomes 17 high and starts at 33.5.
        const double h = 34.0 * icon->height() / icon->width();
        painter.drawImage(QRectF(25, (84 - h) / 2, 34, h), tinted);
    } else {
        const QFont font = systemFont(34);
        painter.setFont(font);
        painter.setPen(SystemColors::secondaryLabel().resolved(dark));
        const QFontMetricsF metrics(font);
        const QString note = QStringLiteral("♪");
        const double w = metrics.horizontalAdvance(note);
        const double h = metrics.height();
        // drawText wants the baseline, not the top, hence the ascent. With a width of 20, a height
        // of 40 and an ascent of 30 the note is drawn at 32, 52.
        painter.drawText(QPointF((84 - w) / 2, (84 - h) / 2 + metrics.ascent()), note);
    }
    return image;
}

QImage PopoverViewController::placeholderCover() {
    // Drawn once, under the appearance of its first use, and kept for the run.
    static const QImage cached = drawPlaceholderCover(
        Bundle::main().image(QStringLiteral("menubar_mint"), QStringLiteral("png")),
        Appearance::shared().isDark());
    // QImage shares its pixels until someone writes to them, so handing out copies of the cached
    // picture is cheap.
    return cached;
}
