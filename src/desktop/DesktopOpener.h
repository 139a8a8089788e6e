#pragma once

#include "desktop/IDesktopOpener.h"

// The freedesktop way: desktop entries and their MIME associations in the XDG data and
// configuration folders, "xdg-open" for addresses (MURVALE_TOOL_XDG_OPEN replaces it), the
// player's MPRIS "Raise" to bring it forward.
class DesktopOpener final : public IDesktopOpener {
public:
    bool openUrl(const QUrl& url) override;
    bool openFile(const QString& path) override;
    void openFileReporting(const QString& path,
                           std::function<void(const Result<void>& opened)> done) override;
    std::optional<QString> applicationPath(const QString& desktopId) override;
    bool openApplication(const QString& path) override;
    std::optional<QImage> applicationIcon(const QString& path) override;
    QList<RunningApplication> runningApplications() override;
    void activate(const RunningApplication& app) override;

    // Some installed application declares that it handles addresses of this scheme.
    static bool hasHandler(const QString& scheme);
    // The program and arguments of a desktop entry's Exec line, field codes removed.
    static QStringList commandLine(const QString& exec);

    // An opener still running this long after it started has handed the file on (some run the
    // editor in the foreground) and counts as having opened it.
    static constexpr double openerSettleSeconds = 5;
};
