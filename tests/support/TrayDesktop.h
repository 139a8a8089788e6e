#pragma once

#include <QColor>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

// A real X server with a system tray for the program: Xvfb on a display it picks itself, and
// trayer as the tray. Both are started here and ended by their own processes.
class TrayDesktop {
public:
    TrayDesktop() = default;
    TrayDesktop(const TrayDesktop&) = delete;
    TrayDesktop& operator=(const TrayDesktop&) = delete;
    ~TrayDesktop() { stop(); }

    // Starts Xvfb, then trayer, and waits for trayer's panel. Empty, or why it could not. A valid
    // `panelColour` paints the panel in that solid colour instead of trayer's default.
    QString start(const QProcessEnvironment& environment, const QColor& panelColour = QColor());
    // Ends trayer, then Xvfb.
    void stop();

    // The environment given to start() with this display and Qt's X11 platform: what a program
    // that should show in the tray runs with.
    const QProcessEnvironment& environment() const { return env_; }
    // Runs an X tool on this display and gives what it printed.
    QString run(const QString& program, const QStringList& arguments) const;
    // The whole window tree, as `xwininfo -root -tree` prints it.
    QString tree() const;
    // Where trayer's panel is; empty until it shows.
    QRect panel() const;

private:
    QProcess xvfb_;
    QProcess trayer_;
    QProcessEnvironment env_;
};
