/*
 * Turns launch at login on and off, and repairs it at start, by driving the login item and
 * clearing the older entry. The callers' methods only queue a step on the disk queue, where the
 * OnDisk methods do the work one after another. They report nothing back: the outcome goes to the
 * log.
 */
#include "settings/SettingsServer.h"

#include "base/Dispatch.h"
#include "core/AppSettings.h"
#include "core/Log.h"
#include "desktop/ILoginItem.h"

#include <QFile>
#include <QFileInfo>

namespace {

// A link whose target is gone fails exists(), so isSymLink() is asked too; such a leftover still
// counts and gets removed.
bool exists(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

void SettingsServer::tryRegisterLaunchAtLogin(const QString& reason) {
    const QString& path = services_.executablePath;
    // A copy on a removable disk would leave a login entry pointing nowhere once the disk goes.
    if (path.startsWith(QStringLiteral("/media/")) ||
        path.startsWith(QStringLiteral("/run/media/"))) {
        Log::info(QStringLiteral("开机自启未登记（") + reason +
                  QStringLiteral("）：程序正从可移动磁盘运行，先装到本机的文件夹里"));
        return;
    }
    ILoginItem& item = services_.loginItem;
    const auto registered = item.registerItem();
    if (!registered) {
        Log::info(QStringLiteral("开机自启注册失败（") + reason + QStringLiteral("）：") +
                  registered.error().message);
        return;
    }
    // Registering can succeed while the desktop still wants the user's consent, so the status is
    // asked again.
    if (item.status() == ILoginItem::Status::requiresApproval) {
        Log::info(QStringLiteral("开机自启已登记，待桌面批准（") + reason + QStringLiteral("）"));
    } else {
        Log::info(QStringLiteral("开机自启已开（写入 autostart，") + reason + QStringLiteral("）"));
    }
}

void SettingsServer::removeLegacyLaunchAgent() {
    const QString& path = services_.legacyLaunchAgentPath;
    if (!path.isEmpty() && exists(path)) QFile::remove(path);
}

// The login entry is a file: it is read and written on the disk queue, in order with the state's
// look at it.
void SettingsServer::onDiskQueue(void (SettingsServer::*work)()) {
    // The weak pointer lets queued work lapse once the server is gone; while a step runs, the
    // locked one keeps the server alive.
    diskQueue_->async([self = weak(), work] {
        if (auto s = self.lock()) ((*s).*work)();
    });
}

void SettingsServer::migrateLegacyLaunchAtLogin() {
    onDiskQueue(&SettingsServer::migrateLegacyLaunchAtLoginOnDisk);
}

void SettingsServer::reconcileLaunchAtLoginIntent() {
    onDiskQueue(&SettingsServer::reconcileLaunchAtLoginIntentOnDisk);
}

void SettingsServer::migrateLegacyLaunchAtLoginOnDisk() {
    const QString& path = services_.legacyLaunchAgentPath;
    if (path.isEmpty() || !exists(path)) return;
    // The old entry is the sign that migration is due, so removing it makes this happen once. The
    // wish is stored before registering: if that fails, reconcileLaunchAtLoginIntentOnDisk() can
    // try again on a later call.
    QFile::remove(path);
    services_.settings.setLaunchAtLoginIntent(true);
    switch (services_.loginItem.status()) {
    case ILoginItem::Status::notRegistered:
    case ILoginItem::Status::notFound:
        tryRegisterLaunchAtLogin(QStringLiteral("旧自启项迁移"));
        break;
    case ILoginItem::Status::enabled:
    case ILoginItem::Status::requiresApproval:
        Log::info(QStringLiteral("开机自启迁移：autostart 已登记，旧自启项已清理"));
        break;
    }
}

void SettingsServer::reconcileLaunchAtLoginIntentOnDisk() {
    // Without the wish nothing is done; an existing entry is not removed here.
    if (!services_.settings.launchAtLoginIntent()) return;
    const ILoginItem::Status status = services_.loginItem.status();
    if (status == ILoginItem::Status::notRegistered || status == ILoginItem::Status::notFound)
        tryRegisterLaunchAtLogin(QStringLiteral("启动对账"));
}

// Quick switching on and off is carried out in the order of the calls, so the last wish decides.
void SettingsServer::setLaunchAtLogin(bool wish) {
    onDiskQueue(wish ? &SettingsServer::registerLaunchAtLoginOnDisk
                     : &SettingsServer::unregisterLaunchAtLoginOnDisk);
}

void SettingsServer::registerLaunchAtLoginOnDisk() {
    removeLegacyLaunchAgent();
    tryRegisterLaunchAtLogin(QStringLiteral("设置页开启"));
}

void SettingsServer::unregisterLaunchAtLoginOnDisk() {
    // An old entry left behind would make the next migration set the wish to true and register
    // again.
    removeLegacyLaunchAgent();
    const auto removed = services_.loginItem.unregisterItem();
    if (removed) {
        Log::info(QStringLiteral("开机自启已关（autostart 项已删除）"));
    } else {
        Log::info(QStringLiteral("开机自启注销失败：") + removed.error().message);
    }
}
