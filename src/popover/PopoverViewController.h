#pragma once

#include "desktop/Bundle.h"
#include "desktop/DesktopOpener.h"
#include "popover/IPopoverViewController.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointF>
#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

class CaseCoverView;
class DiscCoverView;
class FlippedDocView;
class HoverHelper;
class IntroTextView;
class LayerView;
class PassthroughView;
class PopoverButton;
class PopoverLabel;
class PopoverRootView;
class QScrollArea;
class QVBoxLayout;
class QWidget;
class WaveformView;

// The popover's content: builds its view tree once and renders each state it is given. Every
// control reports through a callback; the controller does nothing of the application's itself.
// Main thread.
//
// The view fields are public so that tests (and the tool that draws the README's picture) can
// look at what a state produced.
class PopoverViewController final : public IPopoverViewController {
public:
    // `bundle` holds the pictures; `opener` finds an installed player's icon.
    PopoverViewController(const Bundle& bundle, IDesktopOpener& opener);
    ~PopoverViewController() override;

    QWidget* view() override;
    bool isViewLoaded() const { return root_ != nullptr; }
    void apply(const PopoverState& state) override;
    void clearHoverStates() override;
    // What the platform does as the view leaves the screen: clears the hover states.
    void viewWillDisappear();

    // The system font at a pixel size.
    static QFont systemFont(int pixelSize, bool semibold = false);
    static QImage placeholderCover();
    // The placeholder as drawn from `icon` (the panel icon's picture, or nothing).
    static QImage drawPlaceholderCover(const std::optional<QImage>& icon, bool dark);
    // Bold, italic and code marks and heading marks removed.
    static QString stripMarkdownLite(const QString& text);
    // The fitting height of the root view now.
    int fittingHeight() const;

    // Actions of the controls.
    void reportTapped();
    void coverOrTitleTapped();
    void togglePlayTapped();
    void nextTrackTapped();
    void amSearchTapped();
    void qqSearchTapped();
    void neteaseSearchTapped();
    void checkTapped();
    void settingsTapped();
    void quitTapped();
    // `location` in the notice bar's coordinates.
    void noticeBarTapped(QPointF location);
    void noticeCloseTapped();

    PopoverRootView* rootView = nullptr;
    PopoverLabel* statusLabel = nullptr;
    PopoverLabel* middleLabel = nullptr;
    WaveformView* waveformView = nullptr;
    PopoverButton* checkButton = nullptr;
    PopoverButton* gearButton = nullptr;
    PopoverButton* powerButton = nullptr;
    DiscCoverView* discView = nullptr;
    CaseCoverView* caseView = nullptr;
    QWidget* headView = nullptr;
    double headHeight = 88;
    double infoLeading = 96;
    QWidget* infoBlock = nullptr;
    QWidget* infoRow = nullptr;
    PopoverLabel* albumLabel = nullptr;
    PopoverLabel* artistLabel = nullptr;
    PopoverLabel* yearLabel = nullptr;
    PopoverLabel* tasteLabel = nullptr;
    LayerView* noticeBar = nullptr;
    PopoverLabel* noticeLabel = nullptr;
    PopoverButton* noticeCloseButton = nullptr;
    IntroTextView* introField = nullptr;
    QScrollArea* introScroll = nullptr;
    FlippedDocView* introDoc = nullptr;
    QWidget* footerView = nullptr;
    PopoverLabel* disclaimerLabel = nullptr;
    PopoverLabel* reportLabel = nullptr;
    std::vector<std::unique_ptr<HoverHelper>> hoverHelpers;
    std::optional<QColor> reportBaseColor;
    bool reportHovering = false;
    double introScrollHeight = 60;
    PopoverLabel* noteLabel = nullptr;
    PopoverButton* amSearchButton = nullptr;
    PopoverButton* qqSearchButton = nullptr;
    PopoverButton* neteaseSearchButton = nullptr;
    QWidget* buttonSlot = nullptr;
    QWidget* platformStack = nullptr;
    QWidget* transportStack = nullptr;
    PopoverButton* togglePlayButton = nullptr;
    PopoverButton* nextTrackButton = nullptr;
    double slotWidth = 70;
    bool stateIsRecommend = true;
    QString lastIntroKey;
    std::optional<bool> lastApplyDark;

private:
    void loadView();
    // The steps of loadView, in the order it takes them.
    QWidget* makeRootView();
    QVBoxLayout* makeContentStack(QWidget* root);
    QWidget* buildStatusRow(QWidget* root);
    void buildStatusButtons(QWidget* statusRow);
    void arrangeStatusRow(QWidget* statusRow);
    void buildNoticeBar(QWidget* root);
    void buildTasteLabel(QWidget* root);
    void buildHead(QWidget* root);
    void buildButtonSlot(QWidget* row);
    void buildIntroduction(QWidget* root);
    void buildIntroFooter();
    void buildNoteLabel(QWidget* root);
    void stackContent(QVBoxLayout* contentStack, QWidget* statusRow);
    void addClickTargets();
    void addHoverBehaviours();
    void setupPlatformButton(PopoverButton* button, const QString& platform,
                             void (PopoverViewController::*action)());
    void setupTransportButton(PopoverButton* button, void (PopoverViewController::*action)());
    void addButtonHover(PopoverButton* button);
    void addCursorHover(QWidget* view);
    void addCoverHover(QWidget* view);
    void addReportHover();
    void addNoticeHover();
    void connectAction(PopoverButton* button, void (PopoverViewController::*action)());
    // Places the head's children for the current constants.
    void layoutHead();
    void layoutInfoRow();
    void setIntroScrollHeight(double height);

    // The steps of apply, in the order it takes them.
    struct StateColors {
        QColor ink;
        QColor primary;
        QColor accent;
        // The cover's palette gives the colours (it is there and not neutral).
        bool usable = false;
    };
    void logAppearanceChange(bool dark);
    static StateColors stateColors(const PopoverState& state, bool dark);
    void applyStatusTexts(const PopoverState& state, const QColor& ink);
    void applyFooterTexts(const PopoverState& state, const QColor& accent);
    void applyNotice(const PopoverState& state);
    void applyTaste(const PopoverState& state, const QColor& ink);
    void applyWaveform(const PopoverState& state);
    double applyHeadShape(const PopoverState& state);
    void fitAlbumTitle(const PopoverState& state, double titleRoom);
    void applyCovers(const PopoverState& state, const StateColors& colors);
    void applyAlbumTexts(const PopoverState& state, const StateColors& colors);
    void applyButtonSlot(const PopoverState& state);
    double applyIntroduction(const PopoverState& state, const QColor& primary);
    double applyNote(const PopoverState& state);
    void fitIntroScroll(const PopoverState& state, double introHeight, double noteHeight);
    void scrollIntroToTopOnNewAlbum(const PopoverState& state);
    bool isDark() const;

    const Bundle bundle_;
    IDesktopOpener& opener_;
    std::unique_ptr<PopoverRootView> root_;
    // The album title font size chosen last.
    int titleSize_ = 0;
};
