#pragma once

#include "base/Result.h"
#include "desktop/RunningApps.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// The desktop's handlers for addresses and applications (what the platform calls its
// workspace). Main thread.
class IDesktopOpener {
public:
    virtual ~IDesktopOpener() = default;

    // Hands the address to the application that handles its scheme; false when none handles it
    // (a "music:" address with no music application installed) or none could be started.
    virtual bool openUrl(const QUrl& url) = 0;
    // Opens a local file with the desktop's handler for its type (a web page in the browser);
    // only the path goes on the opener's command line.
    virtual bool openFile(const QString& path) { return openUrl(QUrl::fromLocalFile(path)); }
    // Opens a local file as `openFile` does, and tells `done`, once and on the main thread,
    // whether the desktop took it: an opener that could not start or ended with a failure
    // status did not.
    virtual void openFileReporting(const QString& path,
                                   std::function<void(const Result<void>& opened)> done) {
        if (openFile(path))
            done({});
        else
            done(Error{QStringLiteral("DesktopOpener"), 1, QStringLiteral("no opener took it")});
    }
    // The desktop entry file of an installed application: "qqmusic" finds "qqmusic.desktop".
    virtual std::optional<QString> applicationPath(const QString& desktopId) = 0;
    // Starts the application of a desktop entry file.
    virtual bool openApplication(const QString& path) = 0;
    // The icon that a desktop entry file names.
    virtual std::optional<QImage> applicationIcon(const QString& path) = 0;
    virtual QList<RunningApplication> runningApplications() = 0;
    // Brings a running application forward.
    virtual void activate(const RunningApplication& app) = 0;
};
