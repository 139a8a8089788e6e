/*
 * Drives the audio check window with synthetic drag, mouse and hover events and reads back its
 * labels, geometry, pixels and log. The window tests run on a virtual clock: a drop starts the
 * analysis, settling the clock lets it finish, and advancing the clock plays the reveal step by
 * step. A second fixture starts a helper program on a desktop of its own and checks the JSON it
 * prints about the file dialog.
 */
#include "AudioFixtures.h"
#include "PrintQString.h"

#include "audiocheck/AudioAnalyzer.h"
#include "audiocheck/AudioCheckColors.h"
#include "audiocheck/AudioCheckComments.h"
#include "audiocheck/AudioCheckTexts.h"
#include "audiocheck/AudioCheckWindowController.h"
#include "audiocheck/CheckLabel.h"
#include "audiocheck/DropView.h"
#include "audiocheck/GlyphView.h"
#include "core/Log.h"
#include "covers/CoverColor.h"
#include "ffmpeg/AudioFileReader.h"
#include "support/TempHome.h"
#include "support/TrayDesktop.h"
#include "support/VirtualClock.h"
#include "ui/WaveformView.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QScreen>

#include <gtest/gtest.h>

namespace {

QString fixture(const char* name) {
    return AudioFixtures::path(QString::fromLatin1(name));
}

QList<QUrl> files(std::initializer_list<QString> paths) {
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    return urls;
}

class WindowTest : public TempHomeTest {
protected:
    // The clock is installed before the controller is built, so that nothing the controller
    // schedules runs on real time.
    void SetUp() override {
        clock = VirtualClock::install();
        open(std::make_unique<AudioCheckWindowController>());
    }
    // Also called by tests that bring their own analysis function. Assigning the new controller
    // destroys the old one, so window and root must be fetched again here; pointers a test took
    // earlier are no longer valid.
    void open(std::unique_ptr<AudioCheckWindowController> made) {
        controller = std::move(made);
        window = controller->window();
        root = controller->rootView();
        controller->showWindow();
    }
    // The reverse of SetUp: the controller goes while its clock is still installed, then what is
    // left on the clock is settled before the clock is removed.
    void TearDown() override {
        controller.reset();
        clock->settle();
        VirtualClock::uninstall();
    }

    // A drag entering the window and, when it is taken, dropped: true when it was taken.
    bool drag(const QList<QUrl>& urls, bool thenDrop = true) {
        QMimeData data;
        data.setUrls(urls);
        // Copy and link are both offered, so the check on dropAction() below shows that the view
        // itself settled on copy.
        QDragEnterEvent enter(QPoint(170, 45), Qt::CopyAction | Qt::LinkAction, &data,
                              Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(root, &enter);
        // A refused drag ends here without a drop event, since a refused target would not be sent
        // one.
        if (!enter.isAccepted()) return false;
        EXPECT_TRUE(root->highlighted());
        EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
        // Leaves the drag hovering with its ring drawn; the caller then sends the leave or the
        // drop.
        if (!thenDrop) return true;
        QDropEvent drop(QPointF(170, 45), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                        Qt::NoModifier);
        QCoreApplication::sendEvent(root, &drop);
        EXPECT_FALSE(root->highlighted());
        return drop.isAccepted();
    }
    // Drops a file and lets its analysis finish; the reveal waits on the clock.
    void dropAndAnalyse(const QString& path) {
        // A failed ASSERT returns from this helper only, and the calling test goes on to its next
        // line. ASSERT also needs a void function, which is why drag() uses EXPECT and returns a
        // bool.
        ASSERT_TRUE(drag(files({path})));
        clock->settle();
    }

    CheckLabel* label(const char* name) const {
        return root->findChild<CheckLabel*>(QString::fromLatin1(name));
    }
    QWidget* row(int i) const { return root->findChild<QWidget*>(QStringLiteral("row%1").arg(i)); }
    // The names value, score and comment recur in each row, so the search starts at the row and
    // not at the root.
    CheckLabel* rowLabel(int i, const char* which) const {
        return row(i)->findChild<CheckLabel*>(QString::fromLatin1(which));
    }
    QWidget* separator(int j) const {
        return root->findChild<QWidget*>(QStringLiteral("separator%1").arg(j));
    }
    // The lookup goes by object name as a plain QWidget and the cast is unchecked, so the widget
    // of this name has to be a GlyphView.
    GlyphView* icon() const {
        return static_cast<GlyphView*>(root->findChild<QWidget*>(QStringLiteral("coverIconView")));
    }
    WaveformView* wave() const {
        return static_cast<WaveformView*>(root->findChild<QWidget*>(QStringLiteral("wave")));
    }
    QWidget* summaryBox() const { return root->findChild<QWidget*>(QStringLiteral("summaryBox")); }
    // isVisibleTo(root) asks whether a row would show if root did, so the count also holds while
    // the window is closed. Each bool adds 0 or 1.
    int shownRows() const {
        int shown = 0;
        for (int i = 0; i < 6; ++i)
            shown += row(i)->isVisibleTo(root);
        return shown;
    }
    // Saves the picture under the test output folder for people to look at and returns the same
    // image for pixel checks.
    QImage render(const QString& name) {
        const QImage image = window->grab().toImage();
        const QString folder = QStringLiteral(MURVALE_TEST_OUTPUT) + QStringLiteral("/audiocheck");
        QDir().mkpath(folder);
        image.save(folder + u'/' + name + QStringLiteral(".png"));
        return image;
    }
    void setDark(bool dark) {
        window->setProperty("appearance", dark ? QStringLiteral("dark") : QStringLiteral("light"));
        controller->refreshAppearance();
    }
    QString appLog() {
        // Without the flush, lines logged just before could be absent from the file.
        Log::flush();
        return QString::fromUtf8(readFile(home.dataHome() + QStringLiteral("/Murvale/app.log")));
    }

    std::shared_ptr<VirtualClock> clock;
    std::unique_ptr<AudioCheckWindowController> controller;
    // Both belong to the controller and are only borrowed here; open() sets them again whenever
    // the controller changes.
    QWidget* window = nullptr;
    DropView* root = nullptr;
};

TEST_F(WindowTest, OpensEmptyHungFromTheTopRightOfTheScreen) {
    EXPECT_EQ(window->windowTitle(), u"音质体检");
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(window->size(), QSize(340, 90));
    const QRect visible = window->screen()->availableGeometry();
    // The window keeps 20 pixels from the right edge. Both sides use QRect::right(), which is one
    // less than left plus width, so that offset cancels out.
    EXPECT_EQ(window->frameGeometry().right(), visible.right() - 20);
    EXPECT_EQ(window->frameGeometry().top(), visible.top());

    EXPECT_TRUE(controller->inEmptyState());
    EXPECT_EQ(label("nameLabel")->text(), u"将音乐文件拖放至此");
    EXPECT_EQ(label("nameLabel")->geometry(), QRect(118, 28, 182, 20));
    EXPECT_EQ(label("subLabel")->text(), u"音质体检，频谱分析，科学不玄学");
    EXPECT_EQ(label("nameLabel")->resolvedColor(), QColor(0xAE, 0xAE, 0xB2));
    EXPECT_TRUE(root->cardShown());
    const GlyphView* icon = this->icon();
    EXPECT_EQ(icon->glyph(), GlyphView::Glyph::trayAndArrowDown);
    EXPECT_EQ(icon->frame(), QRectF(70.5, 26.5, 33, 33));
    EXPECT_EQ(shownRows(), 0);
}

TEST_F(WindowTest, TakesOneAudioFileByItsExtensionAndNothingElse) {
    // The analysis waits for the test.
    std::vector<AudioAnalyzer::Completion> analyses;
    open(std::make_unique<AudioCheckWindowController>(
        [&](const QUrl&, AudioAnalyzer::Completion done) { analyses.push_back(std::move(done)); }));
    QTemporaryDir dir;
    // The upper-case extension has to be taken like a lower-case one.
    const QString song = dir.path() + QStringLiteral("/song.FLAC");
    QFile::copy(fixture("source.flac"), song);
    // Its name would pass the extension check, so only a look at the file system can tell it is a
    // folder.
    const QString folder = dir.path() + QStringLiteral("/album.flac");
    QDir().mkpath(folder);

    // Each of the two would be taken alone; the number is the reason for refusal.
    EXPECT_FALSE(drag(files({song, fixture("t320.mp3")}))) << "two files";
    EXPECT_FALSE(root->highlighted());
    EXPECT_FALSE(drag(files({folder}))) << "a folder named like a file";
    EXPECT_FALSE(drag(files({dir.path() + QStringLiteral("/notes.txt")}))) << "not audio";
    EXPECT_FALSE(drag({QUrl(QStringLiteral("https://example.com/a.flac"))})) << "not a file";
    EXPECT_FALSE(drag({})) << "nothing";
    EXPECT_TRUE(controller->inEmptyState());
    // None of the refused drags started a check.
    EXPECT_EQ(controller->revealToken(), 0);

    // Entering and leaving again leaves no ring behind.
    ASSERT_TRUE(drag(files({song}), false));
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(root, &leave);
    EXPECT_FALSE(root->highlighted());

    ASSERT_TRUE(drag(files({song})));
    EXPECT_FALSE(controller->inEmptyState());
    EXPECT_EQ(label("nameLabel")->text(), u"song.FLAC");
    EXPECT_EQ(label("nameLabel")->geometry(), QRect(83, 20, 237, 29));
    const QString size = AudioCheckTexts::sizeText(QFileInfo(song).size());
    // The duration is already shown although no analysis has completed.
    EXPECT_EQ(label("subLabel")->text(), size + QStringLiteral("  12秒"));
    EXPECT_EQ(label("subLabel")->resolvedColor(), AudioCheckColors::ink().light);
    EXPECT_FALSE(root->cardShown());
    EXPECT_EQ(icon()->glyph(), GlyphView::Glyph::musicNote);
    EXPECT_EQ(icon()->frame(), QRectF(34, 31, 26, 26));
    EXPECT_TRUE(wave()->isVisibleTo(root));
    EXPECT_TRUE(wave()->animating());
    EXPECT_EQ(analyses.size(), 1u);
    // The window grows from 90 to 135 in an animation: at 0.1 s it must be between the two, and at
    // 0.3 s it must have arrived.
    clock->advance(0.1);
    EXPECT_GT(window->height(), 90);
    EXPECT_LT(window->height(), 135);
    clock->advance(0.2);
    EXPECT_EQ(window->size(), QSize(340, 135));
}

TEST_F(WindowTest, RevealsRowsEvery022SecondsThenTheVerdict) {
    const QString path = fixture("source.flac");
    // The same file analysed directly, so the texts are compared with what the analyser gives and
    // only the display is under test.
    const AudioCheckResult expected = AudioAnalyzer::analyzeSync(QUrl::fromLocalFile(path)).value();
    dropAndAnalyse(path);
    EXPECT_FALSE(wave()->isVisibleTo(root));
    const double rowStep = AudioCheckWindowController::rowInterval;
    // Row i is due at 0.22 * i seconds and is looked at 0.21 s later. For i = 2 that is 0.65 s,
    // just before the next row at 0.66 s, so a row that comes early or late fails, and the window
    // has had time to grow.
    for (int i = 0; i < 6; ++i) {
        clock->advance(i == 0 ? 0.21 : rowStep);
        EXPECT_EQ(shownRows(), i + 1) << "at row " << i;
        EXPECT_EQ(window->size(), QSize(340, 155 + 65 * i)) << "at row " << i;
        EXPECT_TRUE(row(i)->isVisibleTo(root));
        if (i > 0) {
            EXPECT_TRUE(separator(i - 1)->isVisibleTo(root));
        }
        // The line under the newest row waits for whatever comes below it: the next row, or the
        // verdict after row 5.
        EXPECT_FALSE(separator(i)->isVisibleTo(root));
    }
    EXPECT_EQ(rowLabel(0, "value")->text(), u"延伸到22.1kHz");
    EXPECT_EQ(rowLabel(0, "score")->text(), u"7分");
    EXPECT_EQ(rowLabel(0, "comment")->text(), AudioCheckComments::bandwidth(7));
    EXPECT_EQ(rowLabel(1, "value")->text(), u"延伸到顶");
    EXPECT_EQ(rowLabel(1, "comment")->text(), u"高音一直伸到能测的最高处，没被切断");
    EXPECT_EQ(rowLabel(4, "value")->text(), u"44.1kHz");
    EXPECT_EQ(rowLabel(5, "value")->text(), AudioCheckTexts::clippingValue(expected));
    EXPECT_FALSE(summaryBox()->isVisibleTo(root));

    // The verdict at 1.32 s, the window grown to fit it.
    clock->advance(1.32 - 1.10 - 0.21 - 0.005);
    EXPECT_FALSE(summaryBox()->isVisibleTo(root));
    clock->advance(0.01);
    EXPECT_TRUE(summaryBox()->isVisibleTo(root));
    EXPECT_TRUE(separator(5)->isVisibleTo(root));
    const auto* summary = label("summaryLabel");
    EXPECT_EQ(summary->text(), AudioCheckComments::summary(expected));
    // The text is measured at a width of 238 and rounded to whole lines, so the expected height
    // follows the font in use.
    const double h = AudioCheckTexts::summaryHeight(summary->fittingHeight(238));
    EXPECT_EQ(summaryBox()->geometry(), QRect(20, 492, 300, int(h)));
    EXPECT_EQ(label("summaryTitle")->geometry(), QRect(0, 6, 50, 12));
    clock->advance(0.25);
    // The box starts at 492 and 20 pixels stay free below it, hence 512 plus its height.
    EXPECT_EQ(window->size(), QSize(340, 512 + int(h)));
    // The window has grown downwards only; its top is still at the screen's top.
    EXPECT_EQ(window->frameGeometry().top(), window->screen()->availableGeometry().top());

    // The two arg() calls bind to the last literal alone, before the pieces are joined, so a
    // percent sign in another piece could not be taken for a placeholder.
    const QString line =
        QStringLiteral("音质体检：《source.flac》综合 ") +
        QString::asprintf("%.1f", expected.finalScore) +
        QStringLiteral("（带宽 7 形态 10 完整度 %1 动态 %2 采样率 5 削波 10）总结：")
            .arg(expected.completenessScore)
            .arg(expected.dynamicScore) +
        AudioCheckComments::summary(expected);
    EXPECT_TRUE(appLog().contains(line)) << line.toStdString();
}

TEST_F(WindowTest, ANewDropDuringTheRevealDropsTheOldRowsAndVerdict) {
    dropAndAnalyse(fixture("source.flac"));
    // Rows 0 to 2 were due at 0, 0.22 and 0.44 s.
    clock->advance(0.5);
    EXPECT_EQ(shownRows(), 3);
    dropAndAnalyse(fixture("t320.flac"));
    EXPECT_EQ(shownRows(), 0);
    EXPECT_EQ(label("nameLabel")->text(), u"t320.flac");
    // The old rows 3 to 5 and the old verdict were due at 0.66 to 1.32 s; the new file's rows
    // come 0.22 s apart from 0.5 s.
    for (double at = 0.51; at < 1.6; at += 0.02) {
        clock->advance(0.02);
        // The time reckoned here runs 0.01 s ahead of the clock, which keeps the division off the
        // exact boundary. When the clock is 0.22 s past the drop this gives 0.23 / 0.22, so two
        // rows, without depending on how the sum of small steps rounds.
        const int due = std::min(6, int((at + 0.02 - 0.5) / 0.22) + 1);
        ASSERT_EQ(shownRows(), due) << "at " << at + 0.02 << " s";
        ASSERT_FALSE(summaryBox()->isVisibleTo(root)) << "at " << at + 0.02 << " s";
    }
    EXPECT_EQ(rowLabel(0, "value")->text(), u"延伸到20.1kHz");
    // The loop stopped 1.10 s after the second drop; this brings it to 1.40 s, past the new
    // verdict at 1.32 s.
    clock->advance(0.3);
    EXPECT_TRUE(summaryBox()->isVisibleTo(root));
    const QString log = appLog();
    // The verdict is logged when it is revealed, so the replaced file must leave no line at all.
    EXPECT_EQ(log.count(QStringLiteral("音质体检：《")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("音质体检：《t320.flac》")));
    EXPECT_TRUE(label("summaryLabel")->text().contains(QStringLiteral("无损外壳")));
}

TEST_F(WindowTest, ClosingDuringTheRevealLeavesTheEmptyStateForTheNextOpening) {
    dropAndAnalyse(fixture("source.flac"));
    clock->advance(0.5);
    window->close();
    EXPECT_TRUE(controller->inEmptyState());
    EXPECT_EQ(window->size(), QSize(340, 90));
    // Long enough for each remaining row and the verdict to have come due had closing not
    // cancelled them.
    clock->advance(2);
    EXPECT_EQ(shownRows(), 0);
    EXPECT_FALSE(summaryBox()->isVisibleTo(root));
    EXPECT_FALSE(appLog().contains(QStringLiteral("音质体检：《")));

    // The same controller is shown again; closing resets it but does not use it up.
    controller->showWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(340, 90));
    EXPECT_EQ(label("nameLabel")->text(), u"将音乐文件拖放至此");
    EXPECT_TRUE(root->cardShown());
}

TEST_F(WindowTest, AFileThatCannotBeReadSaysSoAndTheWindowStaysUsable) {
    // The extension is accepted, so the drop is taken and the failure comes only from the
    // analysis.
    dropAndAnalyse(fixture("random.flac"));
    clock->advance(0.3);
    EXPECT_EQ(label("nameLabel")->text(), u"random.flac");
    EXPECT_EQ(label("subLabel")->text(),
              u"这个文件读不出来（可能已损坏，或其实不是支持的音频格式）");
    EXPECT_EQ(window->size(), QSize(340, 90));
    // The file's name stays beside the message, so this is not the empty state although the window
    // has the same size.
    EXPECT_FALSE(controller->inEmptyState());
    EXPECT_FALSE(wave()->isVisibleTo(root));
    render(QStringLiteral("failed-light"));

    // No panel outside the empty state.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(150, 45), QPointF(150, 45), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(root, &press);
    EXPECT_EQ(window->findChild<QFileDialog*>(), nullptr);

    // A failed file must not block the next one, which gets its full reveal.
    dropAndAnalyse(fixture("t128.mp3"));
    clock->advance(2);
    EXPECT_EQ(shownRows(), 6);
    EXPECT_TRUE(summaryBox()->isVisibleTo(root));
}

TEST_F(WindowTest, TheEmptyCardOpensAFileDialogForTheSupportedTypes) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(150, 45), QPointF(150, 45), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(root, &press);
    auto* dialog = window->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    // Modal to the window and not run in a nested loop, so sendEvent() returns and the test can
    // work the open dialog.
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog->nameFilters(),
              QStringList{
                  QStringLiteral("音频文件 (*.aac *.aif *.aiff *.caf *.flac *.m4a *.mp3 *.wav)")});

    // A name typed in that the filter would not show still meets the extension check.
    QTemporaryDir dir;
    const QString other = dir.path() + QStringLiteral("/take.ogg");
    // The dialog accepts only files that exist, so the copy is needed to get as far as the
    // extension check.
    QFile::copy(fixture("one.flac"), other);
    dialog->selectFile(other);
    // accept() is protected in QFileDialog, but it is a slot and can be called by name.
    QMetaObject::invokeMethod(dialog, "accept");
    clock->settle();
    EXPECT_TRUE(controller->inEmptyState());
    EXPECT_EQ(label("subLabel")->text(),
              u"这个格式不支持（支持 FLAC / ALAC / WAV / AIFF / MP3 / AAC）");
    EXPECT_EQ(window->size(), QSize(340, 90));
    // A file refused after the dialog counts as a new attempt, unlike a refused drag, which leaves
    // the token at 0.
    EXPECT_EQ(controller->revealToken(), 1);

    QCoreApplication::sendEvent(root, &press);
    dialog = window->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    // The refusal must leave the card working: the same press opens a dialog again and a supported
    // file goes through.
    dialog->selectFile(fixture("one.flac"));
    QMetaObject::invokeMethod(dialog, "accept");
    clock->settle();
    EXPECT_EQ(label("nameLabel")->text(), u"one.flac");
    clock->advance(2);
    EXPECT_EQ(shownRows(), 6);
}

TEST_F(WindowTest, HoverDarkensTheEmptyCardOnly) {
    const QColor fill = AudioCheckColors::acCardFill().light;
    // The events are built by hand and sent straight to the view, so the real pointer's place does
    // not matter.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(root, &enter);
    EXPECT_EQ(root->cardStroke(), AudioCheckColors::towardBlack(AudioCheckColors::faint(), 0.3));
    EXPECT_EQ(root->cardFill(), AudioCheckColors::towardBlack(fill, 0.06));
    EXPECT_EQ(root->cursor().shape(), Qt::PointingHandCursor);
    QCoreApplication::sendEvent(root, &leave);
    EXPECT_EQ(root->cardStroke(), AudioCheckColors::faint());
    EXPECT_EQ(root->cardFill(), fill);

    // With a file loaded the card is gone, and the same enter event must leave the stroke as it
    // was.
    dropAndAnalyse(fixture("one.flac"));
    QCoreApplication::sendEvent(root, &enter);
    EXPECT_EQ(root->cardStroke(), AudioCheckColors::faint());
}

TEST_F(WindowTest, AnEmbeddedCoverShowsAndTintsTheTexts) {
    const QString path = fixture("cover.flac");
    dropAndAnalyse(path);
    const auto* image = root->findChild<QLabel*>(QStringLiteral("coverImageView"));
    ASSERT_TRUE(image->isVisibleTo(root));
    EXPECT_FALSE(icon()->isVisibleTo(root));

    // The expected tints are worked out from the file's own cover with the functions in
    // CoverColor, so no colour is fixed in the test.
    const QImage cover = QImage::fromData(AudioFileReader::open(path).value()->embeddedCover());
    const RawPalette palette = CoverColor::extract(cover).value();
    // The checks below need a cover with a real hue; a neutral one would not show whether the tint
    // was applied.
    ASSERT_FALSE(palette.neutral);
    const QColor primary = CoverColor::textColor(palette.pH, palette.pS, palette.pL, false, false);
    const QColor secondary = CoverColor::textColor(palette.sH, palette.sS, palette.sL, false, true);
    // The light variants also under a dark appearance.
    setDark(true);
    EXPECT_EQ(label("nameLabel")->resolvedColor(), primary);
    EXPECT_EQ(label("summaryLabel")->resolvedColor(), primary);
    EXPECT_EQ(label("subLabel")->resolvedColor(), secondary);
    EXPECT_EQ(rowLabel(3, "score")->resolvedColor(), secondary);
    // The tint reaches the name, the size line, the scores and the summary, but the measured
    // values keep the normal ink of the current appearance.
    EXPECT_EQ(rowLabel(3, "value")->resolvedColor(), AudioCheckColors::ink().dark);

    clock->advance(2);
    const QImage shot = render(QStringLiteral("cover-dark"));
    // A point left of the cover, on the plate behind it. The bounds are loose: clearly red, with
    // no exact shade asked for.
    const QColor plate = shot.pixelColor(30, 45);
    EXPECT_GT(plate.red(), 140);
    EXPECT_LT(plate.green(), 110);

    // The next file without a cover takes the plain look again.
    dropAndAnalyse(fixture("one.flac"));
    EXPECT_FALSE(image->isVisibleTo(root));
    EXPECT_EQ(rowLabel(3, "score")->resolvedColor(), AudioCheckColors::ink().dark);
}

// The colours expected in one appearance. In the light one plate and background are both white, so
// only the dark one can tell them apart.
struct Look {
    bool dark;
    QColor background, card, plate, separator;
};

// Every state drawn in both appearances, saved for people to look at and checked at pixels
// chosen where one colour must show.
TEST_F(WindowTest, EachStateRendersInBothAppearances) {
    const Look looks[] = {
        {false, Qt::white, QColor(0xF5, 0xF5, 0xF5), Qt::white, QColor(0xF2, 0xF2, 0xF7)},
        {true, QColor(0x1E, 0x1E, 0x1E), QColor(0x2C, 0x2C, 0x2E), QColor(0x2C, 0x2C, 0x2E),
         QColor(0x38, 0x38, 0x3A)},
    };
    const QColor faint(0xAE, 0xAE, 0xB2);
    // Completions are held back so that the checking state can be drawn for as long as needed;
    // each pass through the loop adds one.
    std::vector<AudioAnalyzer::Completion> analyses;
    open(std::make_unique<AudioCheckWindowController>(
        [&](const QUrl&, AudioAnalyzer::Completion done) { analyses.push_back(std::move(done)); }));
    for (const Look& look : looks) {
        const QString suffix = look.dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        SCOPED_TRACE(suffix.toStdString());
        // Closing returns the window to the empty state, so the second appearance starts afresh on
        // the same controller.
        window->close();
        controller->showWindow();
        setDark(look.dark);

        QImage shot = render(QStringLiteral("empty") + suffix);
        // Dividing by the pixel ratio gives the logical size. pixelColor() counts device pixels,
        // so the points below match the layout at a ratio of 1.
        EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(340, 90));
        EXPECT_EQ(shot.pixelColor(5, 80), look.background);
        EXPECT_EQ(shot.pixelColor(30, 60), look.card);
        EXPECT_EQ(shot.pixelColor(22, 20), faint) << "the card's stroke where it starts";
        // Dashed: along the card's left edge, stroke and gaps in turn, about half each.
        int stroked = 0, gaps = 0;
        // 42 samples, y from 24 to 65. Each must be exactly the stroke or the fill, so a blended
        // pixel fails the sum, and a solid or missing line fails the lower bounds.
        for (int y = 24; y < 66; ++y) {
            const QColor at = shot.pixelColor(20, y);
            stroked += at == faint;
            gaps += at == look.card;
        }
        EXPECT_EQ(stroked + gaps, 42);
        EXPECT_GE(stroked, 18);
        EXPECT_GE(gaps, 18);
        EXPECT_EQ(shot.pixelColor(3, 45), look.background) << "no ring";

        // The drag is left hovering, as the ring shows only until the drop.
        ASSERT_TRUE(drag(files({fixture("one.flac")}), false));
        shot = render(QStringLiteral("dragging") + suffix);
        const QColor accent = root->palette().color(QPalette::Highlight);
        EXPECT_EQ(shot.pixelColor(3, 45), accent);
        EXPECT_EQ(shot.pixelColor(170, 3), accent);
        // The ring covers x = 3 but has ended by x = 5.
        EXPECT_EQ(shot.pixelColor(5, 45), look.background);

        // The enter event has already been sent, so the drop is sent on its own. It carries
        // another file than the one that hovered, and the drop's file is the one to be checked.
        QMimeData data;
        data.setUrls(files({fixture("source.flac")}));
        QDropEvent drop(QPointF(170, 45), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(root, &drop);
        clock->advance(0.3);
        shot = render(QStringLiteral("checking") + suffix);
        EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(340, 135));
        EXPECT_EQ(shot.pixelColor(22, 22), look.plate);
        EXPECT_EQ(shot.pixelColor(3, 45), look.background);

        ASSERT_FALSE(analyses.empty());
        // The last completion belongs to this pass; the one from the pass before has already been
        // used.
        analyses.back()(AudioAnalyzer::analyzeSync(QUrl::fromLocalFile(fixture("source.flac"))));
        // 0.65 s into the reveal: rows 0 to 2 are in and row 3 is due at 0.66 s, so the window is
        // 155 + 130 = 285 high.
        clock->advance(0.21 + 0.22 * 2);
        shot = render(QStringLiteral("revealing") + suffix);
        EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(340, 155 + 65 * 2));
        // The separators lie 65 apart, at 150 and 215; the sixth, above the verdict, is at 150 + 5
        // * 65 = 475.
        EXPECT_EQ(shot.pixelColor(200, 150), look.separator);
        EXPECT_EQ(shot.pixelColor(200, 215), look.separator);

        // 1.85 s in all, past the verdict at 1.32 s and the growth that follows it.
        clock->advance(1.2);
        shot = render(QStringLiteral("done") + suffix);
        const int h = summaryBox()->height();
        EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(340, 512 + h));
        EXPECT_EQ(shot.pixelColor(200, 475), look.separator);
        EXPECT_EQ(shot.pixelColor(5, 500), look.background);
    }
}

} // namespace

namespace {

// The dialog as a user meets it: on a real X server, in a program with Qt's translations,
// started in a plain "C" locale so that nothing but the program's own choice makes it Chinese.
class FileDialogOnX : public TempHomeTest {
protected:
    void TearDown() override { desktop.stop(); }

    // Starts the desktop, runs the helper on it to its end and returns the helper's report. When
    // the desktop does not start or the output is not JSON the object is empty, so callers test
    // for that first.
    QJsonObject openDialog(const QString& picture) {
        QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
        base.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        base.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        base.remove(QStringLiteral("LANGUAGE"));
        // The folder is to come from the user-dirs file, so a value inherited from the tester's
        // session is taken out.
        base.remove(QStringLiteral("XDG_MUSIC_DIR"));
        const QString why = desktop.start(base);
        if (!why.isEmpty()) {
            // ASSERT cannot be used in a function that returns a value, so the failure is recorded
            // and an empty report handed back.
            ADD_FAILURE() << why.toStdString();
            return {};
        }
        QProcess helper;
        helper.setProcessEnvironment(desktop.environment());
        // The helper's messages go to the test's own error output, which keeps standard output for
        // the JSON alone.
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.start(QStringLiteral(MURVALE_FILE_DIALOG), {picture});
        // Well above the 20 seconds the helper itself may wait for its dialog to appear.
        EXPECT_TRUE(helper.waitForFinished(60000));
        const QByteArray out = helper.readAllStandardOutput();
        EXPECT_EQ(helper.exitCode(), 0) << out.toStdString();
        return QJsonDocument::fromJson(out).object();
    }

    TrayDesktop desktop;
};

TEST_F(FileDialogOnX, TheFileDialogSpeaksChineseAndOpensInTheMusicFolder) {
    // The music folder as the desktop names it, in the user-dirs file.
    const QString music = QDir::homePath() + QStringLiteral("/音乐");
    ASSERT_TRUE(QDir().mkpath(music));
    QDir().mkpath(qEnvironmentVariable("XDG_CONFIG_HOME"));
    QFile dirs(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/user-dirs.dirs"));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    // The entry has to name the folder made above. $HOME is written as it stands, for the reader
    // of the file to expand.
    dirs.write("XDG_MUSIC_DIR=\"$HOME/\xe9\x9f\xb3\xe4\xb9\x90\"\n");
    dirs.close();
    // Checked first in this process, then again below through the directory the helper's dialog
    // reports.
    EXPECT_EQ(AudioCheckWindowController::musicFolder(), music);

    const QString folder = QStringLiteral(MURVALE_TEST_OUTPUT "/audiocheck");
    QDir().mkpath(folder);
    const QJsonObject shown = openDialog(folder + QStringLiteral("/file-dialog.png"));
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(shown.value(QStringLiteral("translated")).toBool());
    EXPECT_TRUE(shown.value(QStringLiteral("exposed")).toBool());
    EXPECT_EQ(shown.value(QStringLiteral("directory")).toString(), music);

    // The report keeps the title apart from the other texts; all are joined so that one search
    // covers the whole dialog.
    QStringList texts{shown.value(QStringLiteral("title")).toString()};
    for (const QJsonValue& text : shown.value(QStringLiteral("texts")).toArray())
        texts << text.toString();
    const QString all = texts.join(QStringLiteral(" | "));
    // Both directions are needed: no English wording left over, and the Chinese wording really
    // present. Matching parts of the text lets a label carry extra characters such as a shortcut
    // key.
    for (const char* english : {"Look in", "File name", "Files of type", "Open", "Cancel"})
        EXPECT_FALSE(all.contains(QLatin1String(english)))
            << english << " in " << all.toStdString();
    for (const char* chinese : {"查找范围", "文件名称", "文件类型", "打开", "取消"})
        EXPECT_TRUE(all.contains(QString::fromUtf8(chinese)))
            << chinese << " not in " << all.toStdString();
}

// Without a music folder, the home folder.
TEST_F(WindowTest, TheFileDialogStartsAtHomeWithoutAMusicFolder) {
    // This test writes no user-dirs file, so the lookup has to fall back, and the dialog opened
    // below must start in the same place.
    EXPECT_EQ(AudioCheckWindowController::musicFolder(), QDir::homePath());
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(150, 45), QPointF(150, 45), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(root, &press);
    auto* dialog = window->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(), QDir::homePath());
}

} // namespace
