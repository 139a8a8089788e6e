/*
 * Runs the check window: an empty card takes a dropped or chosen file, the analysis runs in the
 * background, and the results appear row by row while the window grows. handleDrop starts a check,
 * reveal schedules the rows and the verdict, and position moves and resizes the window. Everything
 * delayed carries the value revealToken_ had when it was started and does nothing once a newer
 * drop or a closed window has raised it. Callbacks hold the controller through a QPointer, so they
 * also survive its end. Widgets are touched on the main queue only.
 */
#include "audiocheck/AudioCheckWindowController.h"

#include "audiocheck/AudioCheckColors.h"
#include "audiocheck/AudioCheckComments.h"
#include "audiocheck/AudioCheckTexts.h"
#include "audiocheck/CheckLabel.h"
#include "audiocheck/DropView.h"
#include "audiocheck/GlyphView.h"
#include "base/Clock.h"
#include "base/Dispatch.h"
#include "core/Log.h"
#include "covers/CoverColor.h"
#include "ffmpeg/AudioFileReader.h"
#include "ui/WaveformView.h"

#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using namespace AudioCheckColors;

namespace {

const QString emptyTitle = QStringLiteral("将音乐文件拖放至此");
const QString tagline = QStringLiteral("音质体检，频谱分析，科学不玄学");
const QString unsupportedText =
    QStringLiteral("这个格式不支持（支持 FLAC / ALAC / WAV / AIFF / MP3 / AAC）");
const QString unreadableText =
    QStringLiteral("这个文件读不出来（可能已损坏，或其实不是支持的音频格式）");

constexpr double resizeSeconds = 0.2;
constexpr int rowCount = 6;

// The plate, the rows and the summary lay out their children from the bottom left; this turns
// such a frame into one measured from the top left of a box `boxHeight` high.
QRectF fromBottom(double boxHeight, double x, double y, double w, double h) {
    // Flips the vertical axis: in a box 33 high, y 18 and height 12 give a top edge of 3.
    return QRectF(x, boxHeight - y - h, w, h);
}

QRect whole(const QRectF& frame) {
    // Rounds to whole pixels, as setGeometry takes integers; GlyphView::setFrame gets the
    // fractional frames directly.
    return frame.toRect();
}

// Where the plate's own square starts in the window.
constexpr double plateX = 20;
constexpr double plateY = 20;
constexpr double plateSide = 50;

// Flips within the 50-pixel square first, then shifts to the window's coordinates. Frames may
// reach beyond the square.
QRectF inPlate(double x, double y, double w, double h) {
    return fromBottom(plateSide, x, y, w, h).translated(plateX, plateY);
}

QGraphicsDropShadowEffect* shadow(QWidget* owner) {
    // Each view needs an effect of its own, because a QGraphicsEffect can belong to one widget
    // only; setting it on a second would take it from the first.
    auto* effect = new QGraphicsDropShadowEffect(owner);
    effect->setColor(QColor::fromRgbF(0, 0, 0, 0.25f));
    effect->setOffset(0, 1);
    effect->setBlurRadius(8);
    return effect;
}

void fillWith(QWidget* view, const QColor& color) {
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, color);
    view->setPalette(palette);
    // The palette colour shows only with auto-fill on; the empty look of the cover plate is made
    // by switching that off again.
    view->setAutoFillBackground(true);
}

} // namespace

AudioCheckWindowController::AudioCheckWindowController()
    : AudioCheckWindowController(&AudioAnalyzer::analyze) {}

AudioCheckWindowController::AudioCheckWindowController(Analyze analyze)
    : analyze_(std::move(analyze)) {
    buildContent();
}

AudioCheckWindowController::~AudioCheckWindowController() {
    // The timer goes first, since its tick moves the window. The filter is removed so that events
    // sent while the window is being destroyed do not reach a controller already half gone.
    motion_.reset();
    if (window_) window_->removeEventFilter(this);
}

QWidget* AudioCheckWindowController::window() {
    return window_.get();
}

void AudioCheckWindowController::buildContent() {
    // The window and root view come first, as the other widgets are their children. showEmptyState
    // touches the cover, titles, wave, rows, lines and summary, so it can run only after all of
    // them exist; applyAppearance then reads the look it has chosen.
    makeWindow();
    makeRootView();
    buildCover();
    buildTitles();
    for (int i = 0; i < rowCount; ++i)
        buildRow(i);
    buildSeparators();
    buildSummary();
    connectRootView();

    showEmptyState();
    applyAppearance();
    position(window_->height(), false);
}

void AudioCheckWindowController::makeWindow() {
    window_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint |
                                                     Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                     Qt::WindowCloseButtonHint);
    window_->setWindowTitle(QStringLiteral("音质体检"));
    fillWith(window_.get(), Qt::white);
    // 90 is the height of the empty state, to which closing and an unsupported file also return.
    window_->setFixedSize(width, 90);
    window_->installEventFilter(this);
}

void AudioCheckWindowController::makeRootView() {
    // Owned by the window through Qt's parent link, like the widgets built on it; the controller's
    // pointers to them are valid only as long as window_.
    rootView_ = new DropView(window_.get());
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(rootView_);
    rootView_->setCardStroke(faint());
}

void AudioCheckWindowController::buildCover() {
    coverBox_ = new QWidget(rootView_);
    coverBox_->setGeometry(int(plateX), int(plateY), int(plateSide), int(plateSide));
    plateShadow_ = shadow(coverBox_);
    // Off until setCoverState shows the plate without a picture; the picture brings its own
    // shadow.
    plateShadow_->setEnabled(false);
    coverBox_->setGraphicsEffect(plateShadow_);

    // The picture and the icon sit beside the plate rather than in it, so that the picture's
    // shadow and the icon of the empty look (right of the plate's square) are not clipped.
    coverImageView_ = new QLabel(rootView_);
    coverImageView_->setObjectName(QStringLiteral("coverImageView"));
    coverImageView_->setGeometry(whole(inPlate(0, 0, 50, 50)));
    coverImageView_->setScaledContents(true);
    coverImageView_->setGraphicsEffect(shadow(coverImageView_));
    // Lets clicks and drags through to the drop view beneath.
    coverImageView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    coverImageView_->hide();
    coverIconView_ = new GlyphView(rootView_);
    coverIconView_->setObjectName(QStringLiteral("coverIconView"));
    coverIconView_->setFrame(inPlate(15, 15, 20, 20));
}

// The file's name, the line under it and the waveform of a running check.
void AudioCheckWindowController::buildTitles() {
    nameLabel_ = new CheckLabel(rootView_);
    nameLabel_->setObjectName(QStringLiteral("nameLabel"));
    nameLabel_->setGeometry(83, 20, 237, 29);
    nameLabel_->setFontSpec(24, QFont::DemiBold);
    subLabel_ = new CheckLabel(rootView_);
    subLabel_->setObjectName(QStringLiteral("subLabel"));
    subLabel_->setGeometry(83, 53, 237, 17);
    subLabel_->setFontSpec(12, QFont::Normal);

    wave_ = new WaveformView(rootView_);
    wave_->setObjectName(QStringLiteral("wave"));
    wave_->setGeometry(165, 102, 11, 12);
    wave_->setTint(ink().resolvedFor(rootView_));
}

// One measure's row: its title, value, score and comment.
void AudioCheckWindowController::buildRow(int i) {
    static const char* titles[rowCount] = {"有效带宽", "高频形态", "频谱完整度",
                                           "动态范围", "采样率",   "削波与峰值"};
    constexpr double rowHeight = 33;
    auto* box = new QWidget(rootView_);
    box->setObjectName(QStringLiteral("row%1").arg(i));
    // Rows repeat every 65 pixels: row 0 covers 102 to 135, its line sits at 150 and row 1 starts
    // at 167.
    box->setGeometry(20, 102 + 65 * i, 300, int(rowHeight));
    auto* title = new CheckLabel(box, QString::fromUtf8(titles[i]));
    title->setGeometry(whole(fromBottom(rowHeight, -10, 18, 65, 12)));
    title->setFontSpec(10, QFont::Normal);
    title->setColor(faint());
    title->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* value = new CheckLabel(box);
    value->setObjectName(QStringLiteral("value"));
    value->setGeometry(whole(fromBottom(rowHeight, 64, 16, 172, 17)));
    value->setFontSpec(14, i == 2 ? QFont::Medium : QFont::DemiBold);
    auto* score = new CheckLabel(box);
    score->setObjectName(QStringLiteral("score"));
    score->setGeometry(whole(fromBottom(rowHeight, 240, 16, 62, 17)));
    score->setFontSpec(14, QFont::DemiBold);
    score->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* comment = new CheckLabel(box);
    comment->setObjectName(QStringLiteral("comment"));
    comment->setGeometry(whole(fromBottom(rowHeight, 64, 0, 236, 12)));
    comment->setFontSpec(10, QFont::Normal);
    box->hide();
    // The four lists grow together, so one index finds all parts of a row; reveal relies on that.
    rowBoxes_.push_back(box);
    rowValues_.push_back(value);
    rowScores_.push_back(score);
    rowComments_.push_back(comment);
}

void AudioCheckWindowController::buildSeparators() {
    // As many lines as rows: five lie between the rows, and the sixth, at 475, parts the last row
    // from the summary at 492.
    for (int j = 0; j < rowCount; ++j) {
        auto* line = new QWidget(rootView_);
        line->setObjectName(QStringLiteral("separator%1").arg(j));
        line->setGeometry(86, 150 + 65 * j, 234, 1);
        line->hide();
        sepLines_.push_back(line);
    }
}

void AudioCheckWindowController::buildSummary() {
    summaryBox_ = new QWidget(rootView_);
    summaryBox_->setObjectName(QStringLiteral("summaryBox"));
    summaryBox_->setGeometry(20, 492, 300, 20);
    summaryTitle_ = new CheckLabel(summaryBox_, QStringLiteral("总结"));
    summaryTitle_->setObjectName(QStringLiteral("summaryTitle"));
    summaryTitle_->setGeometry(whole(fromBottom(20, 0, 2, 50, 12)));
    summaryTitle_->setFontSpec(10, QFont::Normal);
    summaryTitle_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    summaryLabel_ = new CheckLabel(summaryBox_);
    summaryLabel_->setObjectName(QStringLiteral("summaryLabel"));
    summaryLabel_->setGeometry(whole(fromBottom(20, 64, 0, 238, 20)));
    summaryLabel_->setFontSpec(12, QFont::DemiBold);
    summaryLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    summaryLabel_->setWrapping(20, 0);
    summaryBox_->hide();
}

void AudioCheckWindowController::connectRootView() {
    // The callbacks live in the root view and test this pointer, which turns null when the
    // controller is destroyed. The drop test is static and needs no such guard.
    QPointer<AudioCheckWindowController> self(this);
    rootView_->onDrop = [self](const QList<QUrl>& urls) {
        if (self) self->handleDrop(urls);
    };
    rootView_->validateDrop = &AudioCheckWindowController::isAcceptableDrop;
    rootView_->onClick = [self] {
        if (self) self->emptyCardClicked();
    };
    rootView_->onHoverChange = [self](bool entering) {
        if (self) self->hoverChanged(entering);
    };
    rootView_->onAppearanceChanged = [self] {
        if (self) self->applyAppearance();
    };
}

void AudioCheckWindowController::showWindow() {
    window_->show();
    // Follows show because the frame's size, which position subtracts from the right edge, is
    // dependable only once the window is on screen.
    position(window_->height(), false);
    applyAppearance();
}

void AudioCheckWindowController::refreshAppearance() {
    applyAppearance();
}

bool AudioCheckWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get() && event->type() == QEvent::Close) windowWillClose();
    // False passes the event on, so the window still closes normally.
    return false;
}

void AudioCheckWindowController::windowWillClose() {
    // Raising the token makes a running analysis, a cover still loading and rows still waiting
    // drop their results instead of filling the closed window.
    ++revealToken_;
    showEmptyState();
    position(90, false);
}

void AudioCheckWindowController::position(double height, bool animated) {
    if (!window_) return;
    QScreen* screen = window_->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect visible = screen->availableGeometry();
    // setFixedSize sets the content's size while move places the outer frame, so the frame's extra
    // width has to be counted for the 20-pixel gap at the right edge.
    const QSize decoration = window_->frameGeometry().size() - window_->geometry().size();
    const int targetHeight = int(std::lround(height));
    const QPoint target(visible.x() + visible.width() - 20 - (width + decoration.width()),
                        visible.y());

    QWidget* window = window_.get();
    auto place = [window](QPoint origin, int contentHeight) {
        window->setFixedSize(width, contentHeight);
        window->move(origin);
    };
    // Ends a movement still under way. The new one starts from the geometry reached so far, so a
    // row appearing during a resize causes no jump.
    motion_.reset();
    if (!animated || !window->isVisible()) {
        place(target, targetHeight);
        return;
    }
    const QPoint fromOrigin = window->frameGeometry().topLeft();
    const int fromHeight = window->height();
    const double started = Clock::monotonic();
    motion_ = std::make_unique<RepeatingTimer>(1.0 / 60, [=, this] {
        // Progress follows the clock, not the number of ticks, so late ticks do not lengthen the
        // movement; the cap makes the last step land exactly on the target.
        const double progress = std::min(1.0, (Clock::monotonic() - started) / resizeSeconds);
        // Eases in and out: a quarter of the time gives 0.156 of the way, so growing from 90 to
        // 135 stands at 97; half the time gives exactly half.
        const double eased = progress * progress * (3 - 2 * progress);
        auto between = [eased](int from, int to) {
            return int(std::lround(from + (to - from) * eased));
        };
        place(QPoint(between(fromOrigin.x(), target.x()), between(fromOrigin.y(), target.y())),
              between(fromHeight, targetHeight));
        // Stopped but not reset, because resetting would destroy the timer and this lambda while
        // it is running. The next call to position or the destructor frees it.
        if (progress >= 1) motion_->stop();
    });
    motion_->start();
}

void AudioCheckWindowController::applyAppearance() {
    rootView_->setBackground(acWindowBg().resolvedFor(rootView_));
    rootView_->setCardFill(acCardFill().resolvedFor(rootView_));
    // The plate is transparent in the empty look, where the dashed card is shown instead.
    if (coverIsEmptyLook_) {
        coverBox_->setAutoFillBackground(false);
    } else {
        fillWith(coverBox_, acPlateBg().resolvedFor(rootView_));
    }
    for (QWidget* line : sepLines_)
        fillWith(line, acSepColor().resolvedFor(rootView_));
    rootView_->update();
}

void AudioCheckWindowController::showEmptyState() {
    // Leaves the window's height alone; callers that need the small size call position themselves.
    // The name and the line below it are recoloured here because setCoverState resets only the
    // scores and the summary.
    setCoverState(QImage(), false);
    inEmptyState_ = true;
    nameLabel_->setFontSpec(14, QFont::DemiBold);
    nameLabel_->setGeometry(118, 28, 182, 20);
    nameLabel_->setText(emptyTitle);
    nameLabel_->setColor(faint());
    subLabel_->setFontSpec(10, QFont::Normal);
    subLabel_->setGeometry(118, 49, 182, 15);
    subLabel_->setText(tagline);
    subLabel_->setColor(faint());
    hideResults();
}

void AudioCheckWindowController::setCoverState(const QImage& image, bool hasCover) {
    // Three looks follow from the arguments: no image and no cover is the empty card, no image but
    // `hasCover` is a plate with a note, and an image is shown whatever the flag says.
    coverIsEmptyLook_ = image.isNull() && !hasCover;
    rootView_->setCardShown(coverIsEmptyLook_);
    if (coverIsEmptyLook_) {
        coverBox_->setAutoFillBackground(false);
    } else {
        fillWith(coverBox_, acPlateBg().resolvedFor(rootView_));
    }
    plateShadow_->setEnabled(image.isNull() && hasCover);
    if (!image.isNull()) {
        coverImageView_->setPixmap(QPixmap::fromImage(image));
        coverImageView_->show();
        coverIconView_->hide();
        // Returns before the colours are reset, so the text keeps its ink unless tint recolours it
        // from the picture.
        return;
    }
    // Takes back the tint of an earlier file's cover, including on rows that are still hidden.
    for (CheckLabel* score : rowScores_)
        score->setColor(ink());
    summaryTitle_->setColor(ink());
    summaryLabel_->setColor(ink());
    coverImageView_->clear();
    coverImageView_->hide();
    coverIconView_->show();
    if (hasCover) {
        coverIconView_->setGlyph(GlyphView::Glyph::musicNote, true, ink());
        coverIconView_->setFrame(inPlate(12 + 2, 12 + 1, 26, 26));
    } else {
        coverIconView_->setGlyph(GlyphView::Glyph::trayAndArrowDown, false,
                                 DynamicColor{faint(), faint()});
        // Lands at 70.5, 26.5 in the window, to the right of the plate's square and just before
        // the title at 118.
        coverIconView_->setFrame(inPlate(8.5 + 42, 8.5 + 2, 33, 33));
    }
}

void AudioCheckWindowController::hideResults() {
    wave_->setAnimating(false);
    wave_->hide();
    for (QWidget* box : rowBoxes_)
        box->hide();
    for (QWidget* line : sepLines_)
        line->hide();
    summaryBox_->hide();
}

bool AudioCheckWindowController::isAcceptableDrop(const QList<QUrl>& urls) {
    // Exactly one file is taken. A URL that is not local gives an empty path, hence no suffix, and
    // is refused by the test below.
    if (urls.size() != 1) return false;
    const QFileInfo info(urls.first().toLocalFile());
    // A folder named like an audio file is not one; an unreadable entry goes on to the test.
    if (info.isDir()) return false;
    return AudioAnalyzer::supportedExtensions().contains(info.suffix().toLower());
}

QString AudioCheckWindowController::musicFolder() {
    const QString named = qEnvironmentVariable("XDG_MUSIC_DIR");
    const QString userDirs = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    // The environment variable wins over Qt's music folder; a candidate that is empty or not a
    // directory is passed over, and the home folder is the last resort.
    for (const QString& folder : {named, userDirs}) {
        if (!folder.isEmpty() && QFileInfo(folder).isDir()) return QDir(folder).absolutePath();
    }
    return QDir::homePath();
}

void AudioCheckWindowController::emptyCardClicked() {
    // Once a file is in, clicks on the view no longer open the file dialog.
    if (!inEmptyState_ || !window_) return;
    QStringList patterns;
    QStringList extensions = AudioAnalyzer::supportedExtensions().values();
    // A QSet has no fixed order; sorting keeps the filter text the same on each run.
    extensions.sort();
    for (const QString& extension : extensions)
        patterns << QStringLiteral("*.") + extension;
    auto* dialog = new QFileDialog(window_.get());
    // open returns at once, so the dialog has to outlive this function; it lives on the heap and
    // deletes itself when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(QStringLiteral("音频文件 (") + patterns.join(u' ') + u')');
    // Not the program's working folder, which means nothing to the user.
    dialog->setDirectory(musicFolder());
    QPointer<AudioCheckWindowController> self(this);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [self](const QString& file) {
        if (self && !file.isEmpty()) self->handleDrop({QUrl::fromLocalFile(file)});
    });
    dialog->open();
}

void AudioCheckWindowController::hoverChanged(bool entering) {
    // The cursor is the drop view's own; only the empty card answers the pointer.
    if (!inEmptyState_) return;
    // Resolved anew on both entering and leaving, so leaving restores the plain fill of the
    // current appearance rather than lightening a darkened colour.
    const QColor fill = acCardFill().resolvedFor(rootView_);
    if (entering) {
        rootView_->setCardStroke(towardBlack(faint(), 0.3));
        rootView_->setCardFill(towardBlack(fill, 0.06));
    } else {
        rootView_->setCardStroke(faint());
        rootView_->setCardFill(fill);
    }
}

void AudioCheckWindowController::handleDrop(const QList<QUrl>& urls) {
    // Raised before anything else, so results of the previous file are ignored from here on, even
    // if the list is empty or the format is refused.
    ++revealToken_;
    if (urls.isEmpty()) return;
    const QUrl url = urls.first();
    const QString path = url.toLocalFile();
    const QFileInfo info(path);
    // Tested here again because files chosen in the dialog arrive without passing
    // isAcceptableDrop.
    if (!AudioAnalyzer::supportedExtensions().contains(info.suffix().toLower())) {
        showEmptyState();
        subLabel_->setText(unsupportedText);
        position(90, false);
        return;
    }

    inEmptyState_ = false;
    nameLabel_->setFontSpec(24, QFont::DemiBold);
    nameLabel_->setGeometry(83, 20, 237, 29);
    nameLabel_->setText(info.fileName());
    nameLabel_->setColor(ink());
    QString facts = AudioCheckTexts::sizeText(info.exists() ? info.size() : 0);
    // Opened on the calling thread just for the length and rate. If that fails, the line shows the
    // size alone, and the analysis below reports the unreadable file.
    if (auto reader = AudioFileReader::open(path)) {
        if (auto duration = AudioCheckTexts::durationText(reader.value()->lengthFrames(),
                                                          reader.value()->sampleRate()))
            facts += QStringLiteral("  ") + *duration;
    }
    subLabel_->setFontSpec(12, QFont::Normal);
    subLabel_->setGeometry(83, 53, 237, 17);
    subLabel_->setText(facts);
    subLabel_->setColor(ink());

    setCoverState(QImage(), true);
    hideResults();
    wave_->show();
    wave_->setAnimating(true);
    position(135, true);

    loadEmbeddedCover(url);

    // Taken after the increment above, so this check and its cover share one token and both expire
    // with the next drop.
    const int token = revealToken_;
    QPointer<AudioCheckWindowController> self(this);
    analyze_(url, [self, token](const Result<AudioCheckResult>& outcome) {
        if (!self || self->revealToken_ != token) return;
        // On failure the name and plate stay and the window shrinks to 90. The empty state is not
        // restored, so clicking does nothing, but another file can be dropped.
        if (!outcome) {
            self->hideResults();
            self->subLabel_->setText(unreadableText);
            self->position(90, true);
            return;
        }
        self->wave_->setAnimating(false);
        self->wave_->hide();
        self->reveal(outcome.value());
    });
}

void AudioCheckWindowController::loadEmbeddedCover(const QUrl& url) {
    const int token = revealToken_;
    QPointer<AudioCheckWindowController> self(this);
    const QString path = url.toLocalFile();
    // Reading, decoding and picking the colours happen off the main thread, which is why a QImage
    // is used: a QPixmap belongs to the GUI thread. `self` is only carried along here and tested
    // back on the main queue.
    GlobalQueue::async(QoS::UserInitiated, [self, token, path] {
        QByteArray data;
        if (auto reader = AudioFileReader::open(path)) data = reader.value()->embeddedCover();
        // Without a usable picture the note simply stays.
        if (data.isEmpty()) return;
        const QImage image = QImage::fromData(data);
        if (image.isNull()) return;
        const std::optional<RawPalette> palette = CoverColor::extract(image);
        MainQueue::async([self, token, image, palette] {
            if (!self || self->revealToken_ != token) return;
            self->setCoverState(image, true);
            // A neutral palette leaves the text in its ink colour.
            if (palette && !palette->neutral) self->tint(*palette);
        });
    });
}

void AudioCheckWindowController::tint(const RawPalette& palette) {
    // The light variants in either appearance.
    const QColor primary = CoverColor::textColor(palette.pH, palette.pS, palette.pL, false, false);
    const QColor secondary = CoverColor::textColor(palette.sH, palette.sS, palette.sL, false, true);
    nameLabel_->setColor(primary);
    summaryTitle_->setColor(primary);
    summaryLabel_->setColor(primary);
    subLabel_->setColor(secondary);
    // Hidden rows are coloured too, so it does not matter whether the cover arrives before or
    // after the rows appear.
    for (CheckLabel* score : rowScores_)
        score->setColor(secondary);
}

void AudioCheckWindowController::reveal(const AudioCheckResult& result) {
    struct Row {
        QString value;
        int score;
        QString comment;
    };
    // The order has to match the titles in buildRow, since both are joined by index only. An unset
    // width gets its own sentence, because the table's text for 10 describes a slope that was not
    // found.
    const Row rows[rowCount] = {
        {AudioCheckTexts::bandwidthValue(result), result.bandwidthScore,
         AudioCheckComments::bandwidth(result.bandwidthScore)},
        {AudioCheckTexts::shapeValue(result), result.shapeScore,
         result.transitionWidthHz ? AudioCheckComments::shape(result.shapeScore)
                                  : QStringLiteral("高音一直伸到能测的最高处，没被切断")},
        {AudioCheckTexts::completenessValue(result), result.completenessScore,
         AudioCheckComments::completeness(result.completenessScore)},
        {AudioCheckTexts::dynamicValue(result), result.dynamicScore,
         AudioCheckComments::dynamic(result.dynamicScore)},
        {AudioCheckTexts::sampleRateValue(result), result.sampleRateScore,
         AudioCheckComments::sampleRate(result.sampleRateScore)},
        {AudioCheckTexts::clippingValue(result), result.clipScore,
         AudioCheckComments::clipping(result.clipScore)},
    };
    const int token = revealToken_;
    QPointer<AudioCheckWindowController> self(this);
    for (int i = 0; i < rowCount; ++i) {
        // The row is copied into the callback, as the array is gone when it runs. The delays grow
        // by rowInterval, so row 0 comes first and the others follow evenly.
        MainQueue::after(i * rowInterval, [self, token, i, row = rows[i]] {
            if (!self || self->revealToken_ != token) return;
            self->rowValues_[size_t(i)]->setText(row.value);
            self->rowScores_[size_t(i)]->setText(AudioCheckTexts::scoreText(row.score));
            self->rowComments_[size_t(i)]->setText(row.comment);
            self->rowBoxes_[size_t(i)]->show();
            // Line i - 1 lies above row i, so a line appears only together with the row below it.
            if (i > 0) self->sepLines_[size_t(i - 1)]->show();
            // Ends 20 pixels under the row: row 0 ends at 135 and gives 155, row 5 ends at 460 and
            // gives 480.
            self->position(155 + 65 * i, true);
        });
    }
    // Timed from the start of the reveal and not from the last row, so verdictDelay has to exceed
    // five rowIntervals for the verdict to come last.
    MainQueue::after(verdictDelay, [self, token, result] {
        if (!self || self->revealToken_ != token) return;
        self->revealVerdict(result);
    });
}

void AudioCheckWindowController::revealVerdict(const AudioCheckResult& result) {
    const QString text = AudioCheckComments::summary(result);
    summaryLabel_->setFontSpec(12, QFont::DemiBold);
    summaryLabel_->setWrapping(20, 0.6);
    summaryLabel_->setText(text);
    // Font, wrapping and text have to be set before this, as the needed height depends on them.
    // The 238 is the label's width, so measuring and layout agree.
    const double h = AudioCheckTexts::summaryHeight(summaryLabel_->fittingHeight(238));
    summaryBox_->setGeometry(whole(QRectF(20, 492, 300, h)));
    summaryLabel_->setGeometry(whole(fromBottom(h, 64, 0, 238, h)));
    // With y at h - 18 the title's top is always 6 pixels below the box's top, beside the first
    // line however many follow.
    summaryTitle_->setGeometry(whole(fromBottom(h, 0, h - 18, 50, 12)));
    summaryBox_->show();
    sepLines_[rowCount - 1]->show();
    // 512 is the summary's top edge at 492 plus a 20-pixel margin: two lines of text make h 40 and
    // the window 552 high.
    position(h + 512, true);

    Log::info(QStringLiteral("音质体检：《") + result.fileName + QStringLiteral("》综合 ") +
              QString::asprintf("%.1f", result.finalScore) + QStringLiteral("（带宽 ") +
              QString::number(result.bandwidthScore) + QStringLiteral(" 形态 ") +
              QString::number(result.shapeScore) + QStringLiteral(" 完整度 ") +
              QString::number(result.completenessScore) + QStringLiteral(" 动态 ") +
              QString::number(result.dynamicScore) + QStringLiteral(" 采样率 ") +
              QString::number(result.sampleRateScore) + QStringLiteral(" 削波 ") +
              QString::number(result.clipScore) + QStringLiteral("）总结：") + text);
}
