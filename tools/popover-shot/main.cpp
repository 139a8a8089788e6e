// Renders the popover offscreen for a fixed sample state, on the popover window's backdrop.
#include "covers/CoverColor.h"
#include "popover/PopoverRootView.h"
#include "popover/PopoverViewController.h"
#include "popover/SystemColors.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

// A made-up cover: a night sky over a sea, drawn here so the picture needs no outside file.
QImage sampleCover() {
    // The pixels start out undefined, so the sky has to fill the whole square before anything else
    // is drawn.
    QImage image(600, 600, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 600);
    sky.setColorAt(0, QColor(22, 40, 92));
    sky.setColorAt(0.55, QColor(196, 96, 78));
    sky.setColorAt(1, QColor(242, 180, 96));
    p.fillRect(image.rect(), sky);
    // Both stops share one colour and only the alpha falls to 0. Past the radius of 120 the last
    // stop goes on, so filling the whole image leaves the sky there untouched.
    QRadialGradient sun(QPointF(380, 330), 120);
    sun.setColorAt(0, QColor(255, 236, 170));
    sun.setColorAt(1, QColor(255, 236, 170, 0));
    p.fillRect(image.rect(), sun);
    QPainterPath sea;
    sea.moveTo(0, 400);
    sea.cubicTo(150, 380, 300, 420, 600, 390);
    sea.lineTo(600, 600);
    sea.lineTo(0, 600);
    // Filling closes the path along the left edge. Painted last, the sea hides the lower part of
    // the sun, whose glow reaches down to y = 450.
    p.fillPath(sea, QColor(18, 52, 86));
    return image;
}

} // namespace

int main(int argc, char* argv[]) {
    // Has to come before QApplication, which picks its platform plugin while being constructed; no
    // display is needed then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: murvale-popover-shot <out.png> [light|dark] [playing|recommend]\n");
        return 2;
    }
    // The options go by position: `recommend` counts only as the third argument, after an
    // appearance. Any word but "dark" means light.
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    const bool recommend = argc > 3 && QByteArray(argv[3]) == "recommend";

    DesktopOpener opener;
    PopoverViewController controller(Bundle::main(), opener);
    controller.view()->setProperty("appearance", dark ? "dark" : "light");
    PopoverState state;
    const QImage cover = sampleCover();
    state.cover = cover;
    state.palette = CoverColor::extract(cover);
    state.album = QStringLiteral("海边的夜");
    state.artist = QStringLiteral("林夕晚");
    state.year = QStringLiteral("1994");
    state.yearSettled = true;
    state.isRecommend = recommend;
    state.isPlaying = !recommend;
    state.statusTitle = recommend ? QStringLiteral("偶遇好碟") : QStringLiteral("正在播放");
    state.statusMiddle =
        recommend ? QStringLiteral("本周欣赏3张 / 听完1张") : QStringLiteral("来自 Rhythmbox");
    state.tasteText =
        recommend ? QStringLiteral("偏爱夜晚的城市流行与温柔的合成器音色。") : QString();
    state.intro = QStringLiteral(
        "这是一张写给海边小城的专辑，录音在一个冬天里完成。\n"
        "歌手用**克制**的嗓音讲述夜晚的故事。整张唱片以合成器铺底，鼓组轻盈，留白很多。\n"
        "适合在安静的晚上从头听到尾。");
    state.introIsGenerated = true;
    controller.maxTotalHeight = 720;
    controller.apply(state);

    QWidget* root = controller.view();
    // The height is asked for after the state is applied, so that it belongs to this content.
    root->resize(340, controller.fittingHeight());
    const QImage content = root->grab().toImage();
    QImage out(content.size(), QImage::Format_ARGB32_Premultiplied);
    // Must be set before painting starts, so that the painter works in logical units: at a ratio
    // of 2 the grab is 680 pixels wide but still covers 340.
    out.setDevicePixelRatio(content.devicePixelRatio());
    // Clears the undefined pixels and leaves the corners outside the rounded backdrop transparent.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(SystemColors::popoverBackdrop().resolved(dark));
    painter.setPen(QPen(SystemColors::separator().resolved(dark), 1));
    // The half-unit inset keeps the one-unit outline inside the image: its right side runs from
    // 339 to 340.
    painter.drawRoundedRect(QRectF(0.5, 0.5, 339, root->height() - 1), 10, 10);
    painter.drawImage(QPointF(0, 0), content);
    painter.end();
    // The suffix of the path chooses the format, so an unknown suffix fails here as an unwritable
    // path does.
    if (!out.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
