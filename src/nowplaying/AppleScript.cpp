/*
 * Builds the AppleScript texts for querying and commanding Music, and runs a script through
 * osascript. Most scripts begin with the same check through System Events and answer with an empty
 * text when Music is not running. An empty reply is thus a valid answer, distinct from the nullopt
 * that runOsascript() gives for a failed run.
 */
#include "nowplaying/AppleScript.h"

#include "base/ProcessRunner.h"
#include "base/ToolPaths.h"
#include "core/Utf8.h"

#include <QStringList>

std::optional<QString> runOsascript(const QString& script, double timeout) {
    ProcessOptions options;
    options.timeLimit = timeout;
    const ProcessResult result = ProcessRunner::run(ToolPaths::path(QStringLiteral("osascript")),
                                                    {QStringLiteral("-e"), script}, options);
    if (!result.succeeded()) return std::nullopt;
    return Utf8::decodeStrict(result.standardOutput);
}

namespace AppleScript {

namespace {
// System Events is asked because a command sent to Music itself would launch it.
const char* const musicRunningCheck[] = {
    "tell application \"System Events\" to set isRunning to (exists process \"Music\")",
    "if not isRunning then return \"\"",
};

QString joined(std::initializer_list<const char*> lines) {
    QStringList out;
    for (const char* line : lines)
        out.append(QString::fromUtf8(line));
    return out.join(u'\n');
}
} // namespace

// The command lands on the same line as the "to", so it has to be a single statement: pause gives
// tell application "Music" to pause.
QString guardedCommand(const QString& command) {
    return joined({musicRunningCheck[0], musicRunningCheck[1], "tell application \"Music\" to "}) +
           command;
}

// Answers with six fields separated by tabs: name, artist, album artist, album, year and state.
// The album artist stays empty when Music cannot supply it, and a state that is neither stopped
// nor playing is given as paused.
QString trackQuery() {
    return joined({
        musicRunningCheck[0],
        musicRunningCheck[1],
        "tell application \"Music\"",
        "    if player state is stopped then return \"\"",
        "    set t to current track",
        "    set stText to \"paused\"",
        "    if player state is playing then set stText to \"playing\"",
        "    set theYear to year of t",
        "    set aa to \"\"",
        "    try",
        "        set aav to album artist of t",
        "        if aav is not missing value then set aa to aav",
        "    end try",
        "    return (name of t) & tab & (artist of t) & tab & aa & tab & (album of t) & tab & "
        "(theYear as text) & tab & stText",
        "end tell",
    });
}

// Has no running check, so ask it only once Music is known to run.
QString playingQuery() {
    return QStringLiteral("tell application \"Music\" to return (player state is playing)");
}

// The album is compared inside the script, so a track change since the caller looked yields an
// empty reply instead of another album's picture.
QString artworkQuery(const QString& album, const QString& path) {
    const QString pieceA = joined({
        musicRunningCheck[0],
        musicRunningCheck[1],
        "tell application \"Music\"",
        "    if player state is stopped then return \"\"",
        "    set t to current track",
        "    if (album of t) is not \"",
    });
    const QString pieceB = joined({
        "\" then return \"\"",
        "    try",
        "        set d to data of artwork 1 of t",
        "    on error",
        "        return \"\"",
        "    end try",
        "    set f to open for access (POSIX file \"",
    });
    // Emptying the file first keeps the tail of a longer, older picture from remaining. The error
    // branch closes the file too, as it would otherwise stay open.
    const QString pieceC = joined({
        "\") with write permission",
        "    try",
        "        set eof f to 0",
        "        write d to f",
        "        close access f",
        "    on error",
        "        try",
        "            close access f",
        "        end try",
        "        return \"\"",
        "    end try",
        "    return \"ok\"",
        "end tell",
    });
    // The path is escaped like the title: a quote in it must not end the literal early.
    return pieceA + escaped(album) + pieceB + escaped(path) + pieceC;
}

// Backslashes go first: a"b becomes a\"b. In the other order the backslash added for the quote
// would itself be doubled, and the quote would end the literal.
QString escaped(const QString& text) {
    QString out = text;
    out.replace(u'\\', QStringLiteral("\\\\"));
    out.replace(u'"', QStringLiteral("\\\""));
    return out;
}

} // namespace AppleScript
