/*
 * Gives popover tests a live controller, ready-made states and helpers that lay out or photograph
 * its view. A fixture instance builds its own controller on the main bundle and a fake desktop
 * opener, with the opener writing to the shared call log. Tests take a state from one of the two
 * factories, hand it to the controller or a view, and call the layout helper before measuring,
 * because sizes mean little until the widgets are shown and laid out. The cursor helpers deal with
 * Qt's override stack, which belongs to the application rather than to a test.
 */
#pragma once

#include "support/QtPrinters.h"
#include "popover/CaseCoverView.h"
#include "popover/DiscCoverView.h"
#include "popover/FlippedDocView.h"
#include "popover/IntroTextView.h"
#include "popover/LayerView.h"
#include "popover/PopoverButton.h"
#include "popover/PopoverLabel.h"
#include "popover/PopoverRootView.h"
#include "popover/PopoverViewController.h"
#include "support/CallLog.h"
#include "support/TempHome.h"
#include "support/desktop/FakeDesktopOpener.h"
#include "ui/WaveformView.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLayout>
#include <QScrollArea>

#include <memory>

// A solid square picture.
inline QImage solidImage(const QColor& color, int side = 120) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

// Number of cursors pushed and not yet popped.
inline int pushedCursors() {
    // Qt exposes just the top of the override stack, so counting means emptying it and then
    // putting it back.
    int count = 0;
    std::vector<QCursor> popped;
    while (QGuiApplication::overrideCursor()) {
        popped.push_back(*QGuiApplication::overrideCursor());
        QGuiApplication::restoreOverrideCursor();
        ++count;
    }
    // The list holds the top cursor first, so it is pushed back from its end. With A below B it
    // reads B, A; pushing A and then B restores the order.
    for (auto it = popped.rbegin(); it != popped.rend(); ++it)
        QGuiApplication::setOverrideCursor(*it);
    return count;
}

// A controller in a light view, with the program's pictures and a desktop that has no players.
class PopoverTest : public TempHomeTest {
protected:
    void SetUp() override { withAppearance("light"); }
    void TearDown() override {
        // The stack outlives the fixture, so a cursor left behind would be counted in the next
        // test.
        while (QGuiApplication::overrideCursor())
            QGuiApplication::restoreOverrideCursor();
    }

    void withAppearance(const char* name) {
        controller->view()->setProperty("appearance", QString::fromLatin1(name));
    }

    // Lays the tree out as the popover window would, at the content's own height.
    void layOut() {
        QWidget* root = controller->view();
        root->show();
        root->resize(340, controller->fittingHeight());
        root->layout()->activate();
        // Delivers layout requests still queued, so geometry is final when the caller reads it.
        QCoreApplication::sendPostedEvents();
    }

    // Renders the popover for people to look at, under the build folder.
    void savePicture(const QString& name) {
        layOut();
        const QString folder = QStringLiteral(MURVALE_TEST_OUTPUT "/popover");
        QDir().mkpath(folder);
        controller->view()->grab().save(folder + u'/' + name + QStringLiteral(".png"));
    }

    static PopoverState trackState() {
        PopoverState state;
        state.statusTitle = QStringLiteral("正在播放");
        state.statusMiddle = QStringLiteral("来自 Rhythmbox");
        state.album = QStringLiteral("Kind of Blue");
        state.artist = QStringLiteral("Miles Davis");
        state.year = QStringLiteral("1959");
        state.yearSettled = true;
        state.isPlaying = true;
        state.cover = solidImage(QColor(30, 60, 140));
        state.intro = QStringLiteral("第一段。\n第二段的第一句。第二句。");
        state.introIsGenerated = true;
        return state;
    }

    static PopoverState recommendState() {
        // Album, artist, year, cover and intro stay as in the track state; the fields below turn
        // it into a recommendation.
        PopoverState state = trackState();
        state.statusTitle = QStringLiteral("偶遇好碟");
        state.statusMiddle = QStringLiteral("本周欣赏2张 / 听完1张");
        state.isRecommend = true;
        state.isPlaying = false;
        state.tasteText = QStringLiteral("偏爱冷爵士。");
        return state;
    }

    // Declaration order matters: the opener takes the log and the controller takes the opener, so
    // each must exist first. Destruction runs the other way, controller first.
    CallLog log;
    FakeDesktopOpener opener{log};
    std::unique_ptr<PopoverViewController> controller =
        std::make_unique<PopoverViewController>(Bundle::main(), opener);
};
