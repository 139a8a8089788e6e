#pragma once

#include "audiocheck/AudioAnalyzer.h"
#include "audiocheck/IAudioCheckWindowController.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

class CheckLabel;
class DropView;
class GlyphView;
class QLabel;
class QGraphicsDropShadowEffect;
class RepeatingTimer;
class WaveformView;
struct RawPalette;

// The floating window that audio files are dropped on (or picked in a file dialog) to be
// graded: the file's name, size and length at once, then six result rows 0.22 s apart and the
// verdict, the window growing downwards from the top right of the screen. Main thread.
class AudioCheckWindowController final : public QObject, public IAudioCheckWindowController {
public:
    using Analyze = std::function<void(const QUrl&, AudioAnalyzer::Completion)>;

    AudioCheckWindowController();
    // `analyze` stands in for AudioAnalyzer::analyze (tests).
    explicit AudioCheckWindowController(Analyze analyze);
    ~AudioCheckWindowController() override;

    void showWindow() override;
    QWidget* window() override;
    void refreshAppearance() override;

    DropView* rootView() const { return rootView_; }
    bool inEmptyState() const { return inEmptyState_; }
    int revealToken() const { return revealToken_; }

    static bool isAcceptableDrop(const QList<QUrl>& urls);
    // Where the file dialog opens: the user's music folder (XDG_MUSIC_DIR, from the environment
    // or the user-dirs file), else the home folder.
    static QString musicFolder();

    static constexpr int width = 340;
    static constexpr double rowInterval = 0.22;
    static constexpr double verdictDelay = 1.32;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildContent();
    // The steps of buildContent, in the order it takes them.
    void makeWindow();
    void makeRootView();
    void buildCover();
    void buildTitles();
    void buildRow(int i);
    void buildSeparators();
    void buildSummary();
    void connectRootView();
    void windowWillClose();
    void position(double height, bool animated);
    void applyAppearance();
    void showEmptyState();
    void setCoverState(const QImage& image, bool hasCover);
    void hideResults();
    void handleDrop(const QList<QUrl>& urls);
    void emptyCardClicked();
    void hoverChanged(bool entering);
    void loadEmbeddedCover(const QUrl& url);
    void tint(const RawPalette& palette);
    void reveal(const AudioCheckResult& result);
    void revealVerdict(const AudioCheckResult& result);

    Analyze analyze_;
    std::unique_ptr<QWidget> window_;
    DropView* rootView_ = nullptr;
    QWidget* coverBox_ = nullptr;
    QGraphicsDropShadowEffect* plateShadow_ = nullptr;
    bool inEmptyState_ = false;
    bool coverIsEmptyLook_ = true;
    QLabel* coverImageView_ = nullptr;
    GlyphView* coverIconView_ = nullptr;
    CheckLabel* nameLabel_ = nullptr;
    CheckLabel* subLabel_ = nullptr;
    WaveformView* wave_ = nullptr;
    std::vector<QWidget*> rowBoxes_;
    std::vector<CheckLabel*> rowValues_;
    std::vector<CheckLabel*> rowScores_;
    std::vector<CheckLabel*> rowComments_;
    std::vector<QWidget*> sepLines_;
    QWidget* summaryBox_ = nullptr;
    CheckLabel* summaryTitle_ = nullptr;
    CheckLabel* summaryLabel_ = nullptr;
    int revealToken_ = 0;

    // The resize in progress, when placement is animated.
    std::unique_ptr<RepeatingTimer> motion_;
};
