/*
 * Sends a play/pause or next-track command to one player, chosen by bundle id, and writes the
 * outcome to the log. The Apple Music id goes through a guarded AppleScript command; every other
 * id, an empty one included, starts the adapter script in a perl process of its own. Both paths
 * wait for the reply or the time limit, and callers get no result back.
 */
#include "nowplaying/MusicControl.h"

#include "base/ProcessRunner.h"
#include "base/ToolPaths.h"
#include "core/Log.h"
#include "core/PlayerIdentity.h"
#include "core/Text.h"
#include "core/Utf8.h"
#include "nowplaying/AppleScript.h"
#include "nowplaying/NowPlayingMonitor.h"

namespace MusicControl {

namespace {

void musicScript(const QString& command) {
    const auto reply = runOsascript(AppleScript::guardedCommand(command), 3.0);
    Log::info(QStringLiteral("[控制] Music ") + command + QStringLiteral("：") +
              (reply ? QStringLiteral("已发送") : QStringLiteral("发送失败或超时")));
}

// Decoding is strict, so a single malformed byte gives an empty string and that stream is left out
// of the log line.
QString utf8OrEmpty(const QByteArray& bytes) {
    return Utf8::decodeStrict(bytes).value_or(QString());
}

void sendViaAdapter(int number, const QString& label, const QString& bundleId) {
    const QString prefix = QStringLiteral("[控制] ") + label + QStringLiteral("（") + bundleId +
                           QStringLiteral("）：");
    // Looked up on each call, so a command depends on the files present now and not on the
    // monitor's stream.
    const auto paths = NowPlayingMonitor::adapterPaths();
    if (!paths) {
        Log::info(prefix + QStringLiteral("找不到 mediaremote-adapter，未发出"));
        return;
    }
    ProcessOptions options;
    options.timeLimit = 3.0;
    options.captureStandardError = true;
    const ProcessResult result = ProcessRunner::run(
        ToolPaths::path(QStringLiteral("perl")),
        {paths->pl, paths->framework, QStringLiteral("send"), QString::number(number)}, options);
    // The order matters: the exit code is reported only for a process that started and ended
    // within the limit.
    if (!result.started) {
        Log::info(prefix + QStringLiteral("适配器启动失败 ") + result.errorText);
        return;
    }
    if (result.timedOut) {
        Log::info(prefix + QStringLiteral("send ") + QString::number(number) +
                  QStringLiteral(" 超时被强杀"));
        return;
    }
    QString line = prefix + QStringLiteral("send ") + QString::number(number) +
                   QStringLiteral(" 退出码 ") + QString::number(result.exitCode);
    const QString out = Text::trimmedWhitespaceAndNewlines(utf8OrEmpty(result.standardOutput));
    const QString err = Text::trimmedWhitespaceAndNewlines(utf8OrEmpty(result.standardError));
    // Cut to 160 characters so that a talkative adapter cannot flood the log.
    if (!out.isEmpty()) line += QStringLiteral("，stdout: ") + Text::leftCharacters(out, 160);
    if (!err.isEmpty()) line += QStringLiteral("，stderr: ") + Text::leftCharacters(err, 160);
    Log::info(line);
}

} // namespace

void togglePlayPause(const QString& bundleId) {
    if (bundleId == PlayerIds::appleMusic)
        musicScript(QStringLiteral("playpause"));
    else
        sendViaAdapter(2, QStringLiteral("togglePlayPause"), bundleId);
}

void nextTrack(const QString& bundleId) {
    if (bundleId == PlayerIds::appleMusic)
        musicScript(QStringLiteral("next track"));
    else
        sendViaAdapter(4, QStringLiteral("nextTrack"), bundleId);
}

} // namespace MusicControl
