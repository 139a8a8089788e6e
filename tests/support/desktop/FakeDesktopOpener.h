/*
 * Logs every open and activate request, while lookups of applications, icons and running programs
 * read the test's fields and leave no log entry. Nothing reaches the real desktop.
 */
#pragma once

#include "desktop/IDesktopOpener.h"
#include "support/CallLog.h"

#include <QHash>
#include <QSet>

// Records what it is asked to open. Schemes in `unhandledSchemes` are refused, as the desktop
// refuses an address no application handles; applications exist only when a test installs them.
class FakeDesktopOpener final : public IDesktopOpener {
public:
    explicit FakeDesktopOpener(CallLog& log) : log_(log) {}

    bool openUrl(const QUrl& url) override {
        const bool handled = !unhandledSchemes.contains(url.scheme());
        log_.record(QStringLiteral("DesktopOpener.openUrl(%1)%2")
                        .arg(url.toString(QUrl::FullyEncoded),
                             handled ? QString() : QStringLiteral(" refused")));
        return handled;
    }
    bool openFile(const QString& path) override {
        log_.record(QStringLiteral("DesktopOpener.openFile(%1)").arg(path));
        return true;
    }
    std::optional<QString> applicationPath(const QString& desktopId) override {
        if (!installed.contains(desktopId)) return std::nullopt;
        return installed.value(desktopId);
    }
    // Succeeds for any path, even one that is not in installed.
    bool openApplication(const QString& path) override {
        log_.record(QStringLiteral("DesktopOpener.openApplication(%1)").arg(path));
        return true;
    }
    std::optional<QImage> applicationIcon(const QString& path) override {
        if (!icons.contains(path)) return std::nullopt;
        return icons.value(path);
    }
    QList<RunningApplication> runningApplications() override { return running; }
    void activate(const RunningApplication& app) override {
        log_.record(QStringLiteral("DesktopOpener.activate(%1)").arg(app.busName));
    }

    QSet<QString> unhandledSchemes{QStringLiteral("music")};
    // Desktop id -> desktop entry path.
    QHash<QString, QString> installed;
    // Keyed by the application path, not by the desktop id that installed uses.
    QHash<QString, QImage> icons;
    QList<RunningApplication> running;

private:
    CallLog& log_;
};
