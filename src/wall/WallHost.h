#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// How the screen saver runs: in a window XScreenSaver gives it, in a window of its own, or full
// screen.
namespace WallHost {

struct Options {
    enum class Mode { fullScreen, window, foreignWindow };
    Mode mode = Mode::fullScreen;
    bool preview = false;
    unsigned long long windowId = 0; // foreignWindow
    QString error;                   // not empty: the arguments could not be used
};

// `arguments` without the program name; `saverWindow` is XSCREENSAVER_WINDOW's value.
Options parse(const QStringList& arguments, const QByteArray& saverWindow);

// The program: parses the command line, shows the wall and runs until it is stopped.
int run(int argc, char** argv);

} // namespace WallHost
