// murvale-saver-register -a <path>: makes the program at <path> one of XScreenSaver's screen
// savers, named "Murvale专辑墙", in the "programs" list of ~/.xscreensaver, replacing an entry of
// that name. Exit status: 0 registered, 1 no such list (the file is left alone), 2 bad
// arguments, 3 the file could not be written.

#include "base/AtomicFile.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <optional>

namespace {

const QByteArray entryName = QByteArrayLiteral("\"Murvale专辑墙\"");

int fail(int status, const char* message) {
    std::fprintf(stderr, "murvale-saver-register: %s\n", message);
    return status;
}

bool endsWithBackslash(const QByteArray& line) {
    return line.endsWith('\\');
}

// The path as one word of a sh command line. XScreenSaver reads the file with its own escapes,
// so a path that would need a backslash is refused.
std::optional<QByteArray> shellWord(const QByteArray& path) {
    if (!path.startsWith('/')) return std::nullopt;
    bool plain = true;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\') return std::nullopt;
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || QByteArray("/._-+,:@%=").contains(c);
        plain = plain && safe;
    }
    if (plain) return path;
    QByteArray quoted = path;
    quoted.replace('\'', "'\"'\"'");
    return '\'' + quoted + '\'';
}

// The entries of a "programs" value: separated by the two characters "\n", other escapes kept.
QByteArrayList entriesOf(const QByteArray& value) {
    QByteArrayList entries;
    QByteArray current;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            if (value[i + 1] == 'n') {
                entries.append(current.trimmed());
                current.clear();
            } else {
                current += value.mid(i, 2);
            }
            ++i;
            continue;
        }
        current += value[i];
    }
    entries.append(current.trimmed());
    entries.removeAll(QByteArray());
    return entries;
}

// Where an entry names its screen saver ("- GL: "Name" command"), the part before the name.
std::optional<QByteArray> prefixIfOurs(const QByteArray& entry) {
    const qsizetype quote = entry.indexOf('"');
    if (quote < 0 || entry.mid(quote, entryName.size()) != entryName) return std::nullopt;
    return entry.left(quote);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3 || arguments[1] != u"-a")
        return fail(2, "usage: murvale-saver-register -a <path>");
    const auto word = shellWord(QFile::encodeName(arguments[2]));
    if (!word)
        return fail(2, "the path must be absolute, without backslashes or control characters");

    const QString file = QDir::homePath() + QStringLiteral("/.xscreensaver");
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        return fail(1, "no ~/.xscreensaver: open XScreenSaver's settings once to make it");
    const QByteArray content = input.readAll();
    input.close();

    QByteArrayList lines = content.split('\n');
    qsizetype first = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.startsWith("programs") && line.mid(8).trimmed().startsWith(':')) {
            first = i;
            break;
        }
    }
    if (first < 0) return fail(1, "~/.xscreensaver has no programs list");
    qsizetype last = first;
    while (endsWithBackslash(lines[last]) && last + 1 < lines.size())
        ++last;

    // A backslash at the end of a line continues the value on the next one.
    QByteArray value;
    for (qsizetype i = first; i <= last; ++i) {
        QByteArray part = i == first ? lines[i].mid(lines[i].indexOf(':') + 1) : lines[i];
        if (endsWithBackslash(part)) part.chop(1);
        value += part;
    }
    const QByteArrayList entries = entriesOf(value);

    const QByteArray command = entryName + ' ' + *word + " --root";
    QByteArrayList updated;
    bool placed = false;
    for (const QByteArray& entry : entries) {
        const auto prefix = prefixIfOurs(entry);
        if (!prefix) {
            updated.append(entry);
        } else if (!placed) {
            // The user's choices for the entry (disabled, visual) stay.
            updated.append(*prefix + command);
            placed = true;
        }
    }
    if (!placed) updated.append(command);
    if (updated == entries) return 0;

    QByteArrayList block{QByteArrayLiteral("programs:\t\t\t\t\t\t\t\t      \\")};
    // As XScreenSaver writes them: a disabled entry starts with its "-" at the line's start.
    for (const QByteArray& entry : updated)
        block.append((entry.startsWith('-') ? QByteArray() : QByteArray("\t\t\t\t")) + entry +
                     "\t\t\t\t    \\n\\");
    // The continued value ends at the first line without a backslash.
    block.append(QByteArray());
    lines.erase(lines.begin() + first, lines.begin() + last + 1);
    for (qsizetype i = 0; i < block.size(); ++i)
        lines.insert(first + i, block[i]);

    const auto written = AtomicFile::write(file, lines.join('\n'));
    if (!written) return fail(3, qPrintable(written.error().message));
    return 0;
}
