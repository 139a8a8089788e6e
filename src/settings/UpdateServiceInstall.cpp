/*
 * Takes a downloaded package from verification to replacement of the running install.
 * verifyAndStage moves the file into place on the main thread, and verifyOnQueue checks, unpacks
 * and inspects it on a global queue, ending in the downloaded or the failed phase. install accepts
 * only the downloaded phase: it writes the swap script, starts it detached and asks the program to
 * quit, as the script waits for that. The version noted in the user defaults lets bootHousekeeping
 * tell at the next start whether the swap took.
 */
#include "settings/UpdateService.h"

#include "base/AtomicFile.h"
#include "base/Dispatch.h"
#include "base/ProcessRunner.h"
#include "base/ToolPaths.h"
#include "base/UserDefaults.h"
#include "core/Log.h"
#include "settings/InstallBundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {

// Removable media, where a desktop mounts the disk the program may have been started from.
bool onRemovableMedia(const QString& path) {
    // The closing slash keeps a path such as /media2/x from matching.
    return path.startsWith(QStringLiteral("/media/")) ||
           path.startsWith(QStringLiteral("/run/media/"));
}

} // namespace

// The script waits for PID to end, moves DST to BAK and SRC to DST, then starts the new program.
// If that is not alive after SURVIVAL seconds (10 by default), BAK is moved back and started. An
// old BAK is deleted first, because mv would otherwise put DST inside it. In alive, the longest
// match up to ") " is cut from the stat line, so a program name containing ") " does not shift the
// state: "7 (a) b) S 1" leaves "S 1".
QString UpdateService::swapScript() {
    // Every path comes in as a parameter and every expansion is quoted, so no name can turn into
    // a command. Only DST ("Murvale") and BAK ("backup-Murvale") are ever removed.
    return QStringLiteral(R"SH(#!/bin/sh
# Swaps the installed Murvale for the staged one once the running program has quit.
# Usage: swap.sh PID SRC DST BAK
set -u
[ "$#" -eq 4 ] || exit 2
PID=$1
SRC=$2
DST=$3
BAK=$4
case "${DST##*/}" in Murvale) ;; *) exit 2 ;; esac
case "${BAK##*/}" in backup-Murvale) ;; *) exit 2 ;; esac
SURVIVAL=${MURVALE_SWAP_SURVIVAL:-10}
case "$SURVIVAL" in '' | *[!0-9.]*) SURVIVAL=10 ;; esac
STARTED=

# An exited child of this script stays a zombie until the script ends, and kill -0 still
# finds a zombie: its state in /proc tells the two apart.
alive() {
    kill -0 "$1" 2>/dev/null || return 1
    stat=
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
    state=${stat##*") "}
    [ "${state%% *}" != Z ]
}

open_dst() {
    [ -x "$DST/bin/Murvale" ] || return 1
    "$DST/bin/Murvale" </dev/null >/dev/null 2>&1 &
    STARTED=$!
}

restore() {
    rm -rf -- "$DST"
    mv -- "$BAK" "$DST"
    open_dst
}

while alive "$PID"; do sleep 0.3; done
sleep 0.5
rm -rf -- "$BAK"
if ! mv -- "$DST" "$BAK"; then
    # The program has quit already: bring the installed one back before giving up.
    open_dst
    exit 1
fi
if ! mv -- "$SRC" "$DST"; then
    restore
    exit 1
fi
if ! open_dst; then
    restore
    exit 1
fi
sleep "$SURVIVAL"
if alive "$STARTED"; then
    rm -rf -- "$BAK"
else
    restore
fi
exit 0
)SH");
}

void UpdateService::verifyAndStage(const QString& downloaded) {
    const QString saveFailed = QStringLiteral("更新包保存失败");
    if (!QDir().mkpath(updateDir())) return transition(State::failed(saveFailed));
    // The old package is removed first because QFile::rename refuses an existing target.
    if (QFileInfo::exists(zipPath()) && !QFile::remove(zipPath()))
        return transition(State::failed(saveFailed));
    if (!QFile::rename(downloaded, zipPath())) return transition(State::failed(saveFailed));
    if (!manifest_) return transition(State::failed(QStringLiteral("清单丢失，请重新检查")));

    // The worker gets its own copy of the manifest, since manifest_ belongs to the main thread and
    // may change meanwhile.
    GlobalQueue::async(QoS::Utility, [weak = weak_from_this(), manifest = *manifest_] {
        if (auto self = weak.lock()) self->verifyOnQueue(manifest);
    });
}

// Runs off the main thread, so it uses only its argument and env_, and reports through transition.
// The cheap refusals come first: nothing is unpacked until hash, signature and version have
// passed.
void UpdateService::verifyOnQueue(const AppUpdate& manifest) {
    // sha256Hex gives lower-case digits, so the manifest's value is brought to the same form.
    const QString expected = manifest.sha256.toLower();
    const auto actual = UpdatePackage::sha256Hex(zipPath());
    // A package that cannot be read gets the same message as a manifest without a hash.
    if (expected.isEmpty() || !actual)
        return transition(State::failed(QStringLiteral("更新清单缺少校验值，已拒绝安装")));
    if (expected != *actual)
        return transition(
            State::failed(QStringLiteral("更新包校验不通过（SHA-256 对不上），已拒绝安装")));
    if (!UpdatePackage::verifySignature(zipPath(), manifest.signature, env_.publicKey))
        return transition(State::failed(QStringLiteral("更新包签名校验不通过，已拒绝安装")));
    // A kept manifest must not reinstall the running or an older signed package.
    if (!isNewer(manifest.version, currentVersion()))
        return transition(State::failed(QStringLiteral("更新包不比当前版本新，已拒绝安装")));

    // Leftovers of an earlier attempt must go: unpack expects an empty stage and fails on a file
    // that already exists.
    QDir(stageDir()).removeRecursively();
    if (!QDir().mkpath(stageDir()))
        return transition(State::failed(QStringLiteral("解包目录创建失败")));
    const QString unpackFailed = QStringLiteral("更新包解包失败或内容不对");
    const Result<void> unpacked = UpdatePackage::unpack(zipPath(), stageDir(), env_.unpackLimits);
    if (!unpacked) {
        return transition(State::failed(unpacked.error().code == UpdatePackage::CannotStart
                                            ? QStringLiteral("解包启动失败")
                                            : unpackFailed));
    }
    const QString staged = stageDir() + u'/' + QLatin1String(InstallBundle::folderName);
    // A zip without entries unpacks successfully, so the folder's presence has to be tested.
    if (!QFileInfo(staged).isDir()) return transition(State::failed(unpackFailed));

    const auto info = InstallBundle::read(staged);
    // The signature covers the zip, not the manifest. Requiring the unpacked version to equal the
    // manifest's, already known to be newer, stops an older signed package offered under a higher
    // number. The texts are compared after normalising: "v1.4" matches "1.4", but "1.4.0" does
    // not.
    if (!info || info->identifier != QLatin1String(InstallBundle::identifier) ||
        normalizedVersion(info->version) != normalizedVersion(manifest.version)) {
        return transition(
            State::failed(QStringLiteral("更新包与清单对不上（版本或标识不符），已拒绝安装")));
    }
    Log::info(QStringLiteral("自动更新已备好：") + manifest.version +
              QStringLiteral(" 下载并校验通过"));
    transition(State::of(State::Phase::downloaded));
}

std::optional<QString> UpdateService::installRefusal() const {
    const QString notInstalled =
        QStringLiteral("当前是从磁盘镜像里直接运行的，请先把 Murvale 装进「应用程序」再更新");
    // Only our own folder is ever replaced: a build tree or a shared prefix such as /usr/local
    // is not one.
    const QString root = QFileInfo(env_.installRoot).canonicalFilePath();
    const auto info = InstallBundle::read(root);
    if (root.isEmpty() || QFileInfo(root).fileName() != QLatin1String(InstallBundle::folderName) ||
        !info || info->identifier != QLatin1String(InstallBundle::identifier) ||
        onRemovableMedia(root + u'/'))
        return notInstalled;
    const QString parent = QFileInfo(root).path();
    // Renaming the install changes its parent folder, so write and search rights are needed there.
    if (::access(QFile::encodeName(parent).constData(), W_OK | X_OK) != 0)
        return QStringLiteral("没有写入权限，无法自动替换，请到官网下载最新版手动安装");
    return std::nullopt;
}

void UpdateService::install() {
    if (state_.phase != State::Phase::downloaded || !manifest_) return;
    // Asked before anything is written or started, so a refusal leaves no script and no pending
    // version.
    if (const auto refusal = installRefusal()) return transition(State::failed(*refusal));
    transition(State::of(State::Phase::installing));

    const QString scriptFailed = QStringLiteral("安装脚本写不出来");
    if (!QDir().mkpath(updateDir()) || !AtomicFile::write(scriptPath(), swapScript().toUtf8()))
        return transition(State::failed(scriptFailed));
    if (!QFile::setPermissions(scriptPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                 QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                 QFileDevice::ExeOther))
        return transition(State::failed(scriptFailed));

    const QString version = manifest_->version;
    const QString pendingKey = QString::fromLatin1(pendingVersionKey);
    // Stored before the script starts, so the record exists by the time the program quits; it is
    // taken back if the start fails.
    d_.setString(pendingKey, version);
    // The script must move the real folder, not a link that leads to it.
    const QString root = QFileInfo(env_.installRoot).canonicalFilePath();
    // The arguments follow the script's order PID, SRC, DST, BAK.
    const auto started = ProcessRunner::startDetached(
        ToolPaths::path(QStringLiteral("sh")),
        {scriptPath(), QString::number(env_.processId),
         stageDir() + u'/' + QLatin1String(InstallBundle::folderName), root, backupPath()});
    if (!started) {
        d_.remove(pendingKey);
        return transition(State::failed(QStringLiteral("安装脚本启动失败")));
    }
    Log::info(QStringLiteral("自动更新开始替换本体：目标 ") + version);
    // Quitting comes only after the script has started. The length of the delay does not matter to
    // the swap, which waits for the process to end.
    MainQueue::after(terminateDelay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->env_.terminate();
    });
}

void UpdateService::bootHousekeeping() {
    const QString pendingKey = QString::fromLatin1(pendingVersionKey);
    const QString pending = d_.string(pendingKey);
    if (pending.isNull()) return;
    // Still newer than what runs: the swap did not take (it rolled back); keep the record.
    if (isNewer(pending, currentVersion())) return;
    d_.remove(pendingKey);
    Log::info(QStringLiteral("自动更新收尾：v") + currentVersion() +
              QStringLiteral(" 已在运行，备份交由安装脚本存活确认后清理"));
}
