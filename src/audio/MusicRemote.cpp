/*
 * Asks Music about the current track through short AppleScripts and reads the replies. Scripts
 * only builds texts; each query passes one to a Runner and takes the tab-separated reply apart by
 * position, so a script's return line and the indexes in its query must change together. A script
 * answers with an empty text when Music is not running, and the queries treat that like a failed
 * run. The texts for pause, resume and restart are run by the caller.
 */
#include "audio/MusicRemote.h"

#include "core/Text.h"
#include "nowplaying/AppleScript.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <initializer_list>

namespace MusicRemote {

namespace {

constexpr double runLimitSeconds = 1.5;

// Every script starts with this check, so that asking never launches Music.
QString script(std::initializer_list<const char*> lines) {
    QStringList all = {
        QStringLiteral("tell application \"System Events\" to set isRunning to (exists process "
                       "\"Music\")"),
        QStringLiteral("if not isRunning then return \"\""),
    };
    for (const char* line : lines)
        all.append(QString::fromUtf8(line));
    return all.join(u'\n');
}

std::optional<qint64> decimalInteger(const QString& text) {
    // The pattern covers the whole text, so "44100.0" or a stray word is refused; toLongLong then
    // catches overflow.
    static const QRegularExpression pattern(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!pattern.match(text).hasMatch()) return {};
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok) return {};
    return value;
}

QStringList fields(const QString& reply) {
    // osascript ends its output with a line feed, which must not stick to the last field. An empty
    // reply splits into one empty field, too few for either query.
    return Text::trimmedWhitespaceAndNewlines(reply).split(u'\t');
}

} // namespace

std::optional<QString> run(const QString& script) {
    return runOsascript(script, runLimitSeconds);
}

std::optional<QString> currentTitle(const Runner& runner) {
    const auto reply = runner(Scripts::currentTitle());
    if (!reply) return {};
    const QString title = Text::trimmedWhitespaceAndNewlines(*reply);
    if (title.isEmpty()) return {};
    return title;
}

std::optional<SampleRate> askSampleRate(const Runner& runner) {
    const auto reply = runner(Scripts::askSampleRate());
    if (!reply) return {};
    const QStringList parts = fields(*reply);
    // Two fields are enough, because the path is empty for a track without a file.
    if (parts.size() < 2) return {};
    const auto rate = decimalInteger(Text::trimmedSpacesAndTabs(parts[1]));
    // The player says 0 when it knows no rate for the track.
    if (!rate || *rate <= 0) return {};
    const QString location = parts.size() >= 3 ? Text::trimmedSpacesAndTabs(parts[2]) : QString();
    // A path whose file is no longer there counts as not local.
    const bool local = !location.isEmpty() && QFileInfo::exists(location);
    return SampleRate{parts[0], *rate, local};
}

std::optional<Snapshot> playbackSnapshot(const Runner& runner) {
    const auto reply = runner(Scripts::playbackSnapshot());
    if (!reply) return {};
    const QStringList parts = fields(*reply);
    if (parts.size() < 3) return {};
    QString positionText = Text::trimmedSpacesAndTabs(parts[1]);
    positionText.replace(u',', u'.');
    bool ok = false;
    const double position = positionText.toDouble(&ok);
    if (!ok) return {};
    return Snapshot{parts[0], position,
                    Text::trimmedSpacesAndTabs(parts[2]) == QLatin1String("playing")};
}

namespace Scripts {

QString currentTitle() {
    // The error branch turns a missing current track into an empty answer, where osascript would
    // otherwise end with an error status.
    return script({
        "tell application \"Music\"",
        "    try",
        "        return name of current track",
        "    on error",
        "        return \"\"",
        "    end try",
        "end tell",
    });
}

QString askSampleRate() {
    // Each property has its own try block, so one that cannot be read leaves its default, 0 or an
    // empty path, and does not end the script. `missing value` is kept out because its text is no
    // number.
    return script({
        "tell application \"Music\"",
        "    if player state is stopped then return \"\"",
        "    set t to current track",
        "    set sr to 0",
        "    try",
        "        set srv to sample rate of t",
        "        if srv is not missing value then set sr to srv",
        "    end try",
        "    set loc to \"\"",
        "    try",
        "        set loc to POSIX path of (location of t)",
        "    end try",
        "    return (name of t) & tab & (sr as text) & tab & loc",
        "end tell",
    });
}

QString playbackSnapshot() {
    // A position that cannot be read is sent as 0. States other than playing, such as fast
    // forwarding, are sent as "paused".
    return script({
        "tell application \"Music\"",
        "    if player state is stopped then return \"\"",
        "    set t to current track",
        "    set pos to 0",
        "    try",
        "        set pos to player position",
        "    end try",
        "    set st to \"paused\"",
        "    if player state is playing then set st to \"playing\"",
        "    return (name of t) & tab & (pos as text) & tab & st",
        "end tell",
    });
}

QString pause() {
    // No check for a stopped player is needed here, since pausing starts nothing.
    return script({"tell application \"Music\" to pause"});
}

QString resume() {
    // Without the check, `play` could start music on a player that had been stopped.
    return script({
        "tell application \"Music\"",
        "    if player state is stopped then return \"\"",
        "    play",
        "end tell",
    });
}

QString restart() {
    // The position is set before `play`, so a paused track does not sound from its old place
    // first.
    return script({
        "tell application \"Music\"",
        "    if player state is stopped then return \"\"",
        "    set player position to 0",
        "    play",
        "end tell",
    });
}

} // namespace Scripts

} // namespace MusicRemote
