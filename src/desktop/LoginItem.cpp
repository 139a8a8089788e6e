/*
 * Turns launch at login on and off by writing or removing one desktop entry, and reads that entry
 * back to tell whether it starts this executable. No state is kept besides the two paths, so
 * status() follows whatever is on disk at the time. execArgument() and execArguments() are
 * inverses for a single argument: registerItem() writes with the first and status() parses with
 * the second, so a change to the escaping in one needs its counterpart in the other.
 */
#include "desktop/LoginItem.h"

#include "base/AtomicFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

namespace {

// The key-value pairs of the "[Desktop Entry]" group, values unescaped as strings.
QHash<QString, QString> desktopEntryGroup(const QByteArray& bytes) {
    QHash<QString, QString> out;
    bool inGroup = false;
    for (const QByteArray& rawLine : bytes.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            // Any other group header switches collecting off again, so an Exec key of a desktop
            // action is not taken for the main one.
            inGroup = line == u"[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0) continue;
        // The first '=' splits the line, so later ones stay in the value. A repeated key keeps its
        // last value. Escapes are still in place here; execArguments() undoes them for Exec.
        out.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return out;
}

// Undoes the string-value escapes (\s \n \t \r \\).
QString unescapeString(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A lone backslash at the very end has nothing to escape and is kept.
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's':
            out += u' ';
            break;
        case 'n':
            out += u'\n';
            break;
        case 't':
            out += u'\t';
            break;
        case 'r':
            out += u'\r';
            break;
        default:
            out += next;
            break;
        }
    }
    return out;
}

// Resolves symbolic links so that two routes to one executable compare equal. canonicalFilePath()
// is empty for a file that does not exist, in which case the path is only tidied.
QString canonical(const QString& path) {
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(path) : resolved;
}

} // namespace

LoginItem::LoginItem(QString entryPath, QString executablePath)
    : entryPath_(std::move(entryPath)), executablePath_(std::move(executablePath)) {}

QString LoginItem::autostartDir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart");
}

// Two layers in a fixed order: quoting first, then string escaping, which doubles the backslashes
// the quoting added. The path /opt/a$b% becomes "/opt/a\$b%" after the first loop and
// "/opt/a\\$b%%" after the second; the percent sign is doubled because a single one starts a field
// code.
QString LoginItem::execArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    QString value;
    for (const QChar c : quoted) {
        if (c == u'\\') {
            value += QStringLiteral("\\\\");
        } else if (c == u'%') {
            value += QStringLiteral("%%");
        } else {
            value += c;
        }
    }
    return value;
}

// Peels the layers off in reverse: string escapes, then quotes, then doubled percent signs. The
// value "/opt/a\\$b%%" becomes "/opt/a\$b%%", then the word /opt/a$b%%, and finally /opt/a$b%.
QStringList LoginItem::execArguments(const QString& value) {
    const QString exec = unescapeString(value);
    QStringList out;
    QString current;
    bool inWord = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (c == u'"') {
            // Set by the quote itself, so an empty pair of quotes still yields an empty argument.
            inWord = true;
            bool closed = false;
            for (++i; i < exec.size(); ++i) {
                const QChar q = exec.at(i);
                if (q == u'"') {
                    closed = true;
                    break;
                }
                // Inside quotes a backslash escapes only these four characters; before another one
                // it stays as it is.
                if (q == u'\\' && i + 1 < exec.size()) {
                    const QChar next = exec.at(i + 1);
                    if (next == u'"' || next == u'`' || next == u'$' || next == u'\\') {
                        current += next;
                        ++i;
                        continue;
                    }
                }
                current += q;
            }
            // An unclosed quote discards the words already found too, which status() then reads as
            // not registered.
            if (!closed) return {};
            continue;
        }
        if (c == u' ' || c == u'\t') {
            if (inWord) out << current;
            current.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        current += c;
    }
    if (inWord) out << current;
    for (QString& argument : out)
        argument.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return out;
}

ILoginItem::Status LoginItem::status() {
    QFile file(entryPath_);
    if (!file.open(QIODevice::ReadOnly)) return Status::notRegistered;
    const auto group = desktopEntryGroup(file.read(64 * 1024));
    // Hidden=true marks an autostart entry as deleted, even though its file is there.
    if (group.value(QStringLiteral("Hidden")) == u"true") return Status::notRegistered;
    const QStringList command = execArguments(group.value(QStringLiteral("Exec")));
    if (command.isEmpty() || executablePath_.isEmpty()) return Status::notRegistered;
    // Only the program is compared; arguments after it do not matter.
    return canonical(command.first()) == canonical(executablePath_) ? Status::enabled
                                                                    : Status::notRegistered;
}

Result<void> LoginItem::registerItem() {
    // A line break would end the Exec line early and turn the rest of the path into a line of its
    // own in the entry.
    if (executablePath_.isEmpty() || !QFileInfo(executablePath_).isAbsolute() ||
        executablePath_.contains(u'\n') || executablePath_.contains(u'\r')) {
        return Error{QString::fromLatin1(errorDomain), UnusablePath,
                     QStringLiteral("程序路径无法写进自启动项")};
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Murvale\n"
                                         "Exec=") +
                          execArgument(executablePath_) + QStringLiteral("\n");
    // mkpath() also succeeds when the folder is already there.
    if (!QDir().mkpath(QFileInfo(entryPath_).absolutePath())) {
        return Error{QString::fromLatin1(errorDomain), WriteFailed,
                     QStringLiteral("无法创建自启动文件夹")};
    }
    const auto written = AtomicFile::write(entryPath_, entry.toUtf8());
    if (!written) {
        return Error{QString::fromLatin1(errorDomain), WriteFailed, written.error().message};
    }
    return {};
}

Result<void> LoginItem::unregisterItem() {
    QFile file(entryPath_);
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well and
    // such a link still gets removed. With nothing at the path there is nothing to do, which
    // counts as success.
    if (!QFileInfo(entryPath_).exists() && !QFileInfo(entryPath_).isSymLink()) return {};
    if (!file.remove()) {
        return Error{QString::fromLatin1(errorDomain), RemoveFailed, file.errorString()};
    }
    return {};
}
