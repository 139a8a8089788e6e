/*
 * Brings up an X display with no real screen behind it, puts a tray panel on it and reads the
 * panel's place back out of the text xwininfo prints. start() has to come first, as it builds the
 * environment with the display's number that trayer and each later tool run under. panel() reads
 * tree(), which goes through run(), and start() polls tree() itself to learn whether the panel is
 * up. stop() skips a process that is not running, so it can follow a failed start or be called
 * twice.
 */
#include "support/TrayDesktop.h"

#include "support/RealTimeWait.h"

#include <QRegularExpression>

QString TrayDesktop::start(const QProcessEnvironment& environment, const QColor& panelColour) {
    // Xvfb picks a free display and writes its number on the descriptor named.
    xvfb_.setProgram(QStringLiteral("Xvfb"));
    xvfb_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                        QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
    xvfb_.start();
    if (!xvfb_.waitForStarted(10000))
        return QStringLiteral("Xvfb is needed (scripts/bootstrap.sh)");
    // The number may arrive in pieces, so output is gathered up to the newline that ends it: "9"
    // and then "9\n" make display :99, where stopping at the first piece would name :9.
    QString display;
    if (!waitForRealTime([&] {
            xvfb_.waitForReadyRead(100);
            display += QString::fromLatin1(xvfb_.readAllStandardOutput());
            return display.contains(u'\n');
        }))
        return QStringLiteral("Xvfb named no display");

    env_ = environment;
    env_.insert(QStringLiteral("DISPLAY"), u':' + display.trimmed());
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // A toolkit that prefers Wayland would otherwise open its windows on the desktop the tests
    // were started from.
    env_.remove(QStringLiteral("WAYLAND_DISPLAY"));

    // trayer now and then never shows its panel on a loaded machine (seen when many X tests run
    // at once); a fresh one does. Its own messages go to the test's output.
    trayer_.setProcessEnvironment(env_);
    trayer_.setProcessChannelMode(QProcess::ForwardedChannels);
    trayer_.setProgram(QStringLiteral("trayer"));
    trayer_.setArguments({QStringLiteral("--edge"), QStringLiteral("top"),
                          QStringLiteral("--align"), QStringLiteral("right"),
                          QStringLiteral("--widthtype"), QStringLiteral("request"),
                          QStringLiteral("--height"), QStringLiteral("24"),
                          QStringLiteral("--SetDockType"), QStringLiteral("true")});
    // A tint of full opacity over the (empty) root picture: a panel of exactly that colour.
    if (panelColour.isValid()) {
        // name() gives "#rrggbb" and mid(1) drops the '#', so #102030 is passed as 0x102030.
        trayer_.setArguments(trayer_.arguments() +
                             QStringList{QStringLiteral("--transparent"), QStringLiteral("true"),
                                         QStringLiteral("--alpha"), QStringLiteral("0"),
                                         QStringLiteral("--tint"),
                                         QStringLiteral("0x") + panelColour.name().mid(1)});
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        // From the second attempt on, the trayer without a panel is still running, and QProcess
        // refuses to start a process that is.
        if (trayer_.state() != QProcess::NotRunning) {
            trayer_.kill();
            trayer_.waitForFinished(5000);
        }
        trayer_.start();
        if (!trayer_.waitForStarted(10000))
            return QStringLiteral("trayer is needed (scripts/bootstrap.sh)");
        const QString shown = QStringLiteral(R"("panel": ("panel" "trayer"))");
        if (waitForRealTime([&] { return tree().contains(shown); }, 30000)) return {};
    }
    return QStringLiteral("trayer's panel did not show");
}

void TrayDesktop::stop() {
    // trayer goes first, while its display still exists.
    for (QProcess* process : {&trayer_, &xvfb_}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

QString TrayDesktop::run(const QString& program, const QStringList& arguments) const {
    QProcess tool;
    tool.setProcessEnvironment(env_);
    tool.start(program, arguments);
    // A tool that cannot start gives empty text, which panel() reads as no panel.
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

QString TrayDesktop::tree() const {
    return run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
}

QRect TrayDesktop::panel() const {
    static const QRegularExpression line(
        QStringLiteral(R"("panel": \("panel" "trayer"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))"));
    const QRegularExpressionMatch m = line.match(tree());
    if (!m.hasMatch()) return QRect();
    // xwininfo prints size before position, QRect takes position first: 200x24+1080+0 becomes
    // QRect(1080, 0, 200, 24).
    return QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(),
                 m.captured(2).toInt());
}
