/*
 * Registers the album wall by running an external tool on a serial queue, and opens the screen
 * saver's settings. installIfNeeded() only queues installOnQueue(), which compares a stamp with
 * the one kept in UserDefaults and runs the tool when they differ. Queued work holds weak
 * references, which work because create() hands out the object in a shared_ptr.
 */
#include "settings/SaverService.h"

#include "base/Dispatch.h"
#include "base/ProcessRunner.h"
#include "base/ToolPaths.h"
#include "base/UserDefaults.h"
#include "core/Log.h"
#include "settings/InstallBundle.h"

#include <QFileInfo>

std::shared_ptr<SaverService> SaverService::create(Environment environment) {
    // std::make_shared could not reach the private constructor.
    return std::shared_ptr<SaverService>(new SaverService(std::move(environment)));
}

SaverService::SaverService(Environment environment)
    : env_(std::move(environment)),
      queue_(std::make_unique<SerialQueue>(QStringLiteral("com.murvale.saver-install"))) {}

SaverService::~SaverService() = default;

bool SaverService::saverAvailable() {
    return !ToolPaths::executable(QStringLiteral("xscreensaver_settings")).isEmpty();
}

void SaverService::installIfNeeded() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->installOnQueue();
    });
}

void SaverService::drain() {
    queue_->drain();
}

std::optional<QString> SaverService::shortVersion() const {
    const auto info = InstallBundle::read(env_.installRoot);
    if (!info) return std::nullopt;
    return info->version;
}

void SaverService::installOnQueue() {
    // Returning before the stamp is touched lets a later call register the wall once XScreenSaver
    // has been installed.
    if (!saverAvailable()) return;
    if (!QFileInfo::exists(env_.wallPath)) return;
    const QString version = shortVersion().value_or(QString());
    // For example "1.2|/opt/Murvale/bin/MurvaleWall": a new version or another place changes the
    // stamp and leads to a new registration. Without a readable bundle.json the version part is
    // empty.
    const QString stamp = version + u'|' + env_.wallPath;
    UserDefaults& defaults = UserDefaults::standard();
    if (defaults.string(QString::fromLatin1(stampKey)) == stamp) return;

    ProcessOptions options;
    options.timeLimit = toolTimeLimit;
    const ProcessResult run = ProcessRunner::run(ToolPaths::path(QStringLiteral("pluginkit")),
                                                 {QStringLiteral("-a"), env_.wallPath}, options);
    if (!run.started) {
        Log::info(QStringLiteral("专辑墙屏保注册失败：") + run.errorText +
                  QStringLiteral("（第 474 条）"));
        return;
    }
    if (!run.succeeded()) {
        Log::info(QStringLiteral("专辑墙屏保注册失败：pluginkit 退出码 ") +
                  QString::number(run.exitCode) + QStringLiteral("（第 474 条）"));
        return;
    }
    // Written only after the tool succeeded; the failure returns above leave the old stamp, so the
    // next call tries again.
    defaults.setString(QString::fromLatin1(stampKey), stamp);
    Log::info(QStringLiteral("专辑墙屏保已注册（appex ") + version +
              QStringLiteral("，第 474 条）"));
}

void SaverService::openSettings() {
    if (saverAvailable()) {
        // Nothing is reported back: a settings program that fails to start goes unnoticed.
        ProcessRunner::startDetached(ToolPaths::path(QStringLiteral("xscreensaver_settings")), {});
        return;
    }
    // The alert is shown from the main queue, after this call has posted it. `presentAlert` is
    // looked at only then, and if it is unset or the service is gone, nothing is shown.
    MainQueue::async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->presentAlert) return;
        self->presentAlert(Alert{QStringLiteral("专辑墙屏保需要 XScreenSaver"),
                                 QStringLiteral("这台电脑没有装 XScreenSaver，用不了屏保；Murvale "
                                                "的其他功能不受影响。"),
                                 QStringLiteral("好")});
    });
}
