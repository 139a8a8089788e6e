/*
 * Opens addresses, files and applications through the desktop, and reads desktop entries and
 * mimeapps.list files to learn what is installed. Addresses and files go to the external opener
 * tool, or to Qt's own desktop services if that tool is not found. Applications are started from
 * the Exec line of their entry, and running players are raised over the session bus. The plain
 * open calls report only that a process was started; openFileReporting also watches how it ends.
 */
#include "desktop/DesktopOpener.h"

#include "base/Dispatch.h"
#include "base/ToolPaths.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QProcess>
#include <QStandardPaths>

namespace {

// The keys of one group of a desktop entry or mimeapps.list file.
QHash<QString, QString> readGroup(const QString& path, const QString& group) {
    // A file that is missing, too large or unreadable gives an empty map, so callers see absent
    // keys and need no error path.
    QHash<QString, QString> out;
    QFile file(path);
    // Desktop files are small; a huge one is not one.
    if (file.size() > 1 << 20 || !file.open(QIODevice::ReadOnly)) return out;
    bool inGroup = false;
    const QString header = u'[' + group + u']';
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            // Any other header ends the group, which keeps the keys of an entry's further groups
            // from mixing with the wanted ones.
            inGroup = line == header;
            continue;
        }
        // Splits at the first "=", so "Exec=app --mode=x" keeps "app --mode=x" as its value. A
        // line that starts with "=" has no key and is skipped.
        const qsizetype eq = line.indexOf(u'=');
        if (!inGroup || eq <= 0 || line.startsWith(u'#')) continue;
        const QString key = line.left(eq).trimmed();
        // The first occurrence of a repeated key wins.
        if (!out.contains(key)) out.insert(key, line.mid(eq + 1).trimmed());
    }
    return out;
}

QHash<QString, QString> desktopEntry(const QString& path) {
    return readGroup(path, QStringLiteral("Desktop Entry"));
}

// Compares whole items, so a type that is merely the beginning of a listed one does not match. The
// usual closing ";" adds no empty item.
bool listsType(const QString& list, const QString& type) {
    for (const QString& item : list.split(u';', Qt::SkipEmptyParts)) {
        if (item.trimmed().compare(type, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

QStringList applicationDirs() {
    return QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
}

} // namespace

// Looks first in the association lists, which takes a few small files, and only then reads the
// desktop entries one by one until one declares the scheme. For "mailto" the type looked for is
// "x-scheme-handler/mailto".
bool DesktopOpener::hasHandler(const QString& scheme) {
    const QString type = QStringLiteral("x-scheme-handler/") + scheme.toLower();
    QStringList listFiles;
    for (const QString& dir :
         QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
        listFiles << dir + QStringLiteral("/mimeapps.list");
    for (const QString& dir : applicationDirs())
        listFiles << dir + QStringLiteral("/mimeapps.list");
    for (const QString& list : listFiles) {
        for (const char* group : {"Default Applications", "Added Associations"}) {
            if (!readGroup(list, QString::fromLatin1(group)).value(type).isEmpty()) return true;
        }
    }
    for (const QString& dir : applicationDirs()) {
        const QFileInfoList entries =
            QDir(dir).entryInfoList({QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable);
        for (const QFileInfo& entry : entries) {
            const QHash<QString, QString> keys = desktopEntry(entry.filePath());
            // An entry marked Hidden counts as deleted, so what it declares is ignored.
            if (keys.value(QStringLiteral("Hidden")) == u"true") continue;
            if (listsType(keys.value(QStringLiteral("MimeType")), type)) return true;
        }
    }
    return false;
}

// Splits without a shell, honouring double quotes, so variables and wildcards stay plain text.
// "player %U --gain 50%%" becomes "player", "--gain" and "50%". An empty text gives an empty list,
// which openApplication takes as failure.
QStringList DesktopOpener::commandLine(const QString& exec) {
    QStringList out;
    for (const QString& word : QProcess::splitCommand(exec)) {
        // Field codes stand for files or addresses to open; none are given here.
        if (word.size() == 2 && word.startsWith(u'%') && word != u"%%") continue;
        QString kept = word;
        kept.replace(QStringLiteral("%%"), QStringLiteral("%"));
        out << kept;
    }
    return out;
}

bool DesktopOpener::openUrl(const QUrl& url) {
    if (!url.isValid() || url.scheme().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    const bool web = scheme == u"http" || scheme == u"https";
    // Asked beforehand because the detached start below succeeds even if the opener then finds no
    // application for the scheme. Web addresses skip the search.
    if (!web && !hasHandler(scheme)) return false;
    const QString opener = ToolPaths::executable(QStringLiteral("xdg_open"));
    if (opener.isEmpty()) return QDesktopServices::openUrl(url);
    // The address is passed as one argument in its encoded form, with no shell in between.
    return QProcess::startDetached(opener, {url.toString(QUrl::FullyEncoded)});
}

bool DesktopOpener::openFile(const QString& path) {
    // Folders and missing paths are refused here, since the result of a detached start would not
    // tell.
    if (!QFileInfo(path).isFile()) return false;
    const QString opener = ToolPaths::executable(QStringLiteral("xdg_open"));
    if (opener.isEmpty()) return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    return QProcess::startDetached(opener, {path});
}

// Calls done once. Without a file or an opener tool that happens before this function returns;
// otherwise the first of three events decides: the process ends, it fails to start, or the settle
// time passes, which counts as success. The watching needs the event loop of the calling thread.
void DesktopOpener::openFileReporting(const QString& path,
                                      std::function<void(const Result<void>& opened)> done) {
    auto failed = [](const QString& message) {
        return Error{QStringLiteral("DesktopOpener"), 1, message};
    };
    if (!QFileInfo(path).isFile()) {
        done(failed(QStringLiteral("not a file")));
        return;
    }
    const QString opener = ToolPaths::executable(QStringLiteral("xdg_open"));
    if (opener.isEmpty()) {
        if (QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
            done({});
        else
            done(failed(QStringLiteral("no opener")));
        return;
    }
    // Watched from the main loop: its end (or its failure to start) decides, and one that goes
    // on running is left to run. Not parented, so that quitting never ends an editor it runs.
    auto* process = new QProcess();
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Shared by the handlers below, so that whichever comes first uses up the callback for all of
    // them.
    auto answer = std::make_shared<std::function<void(const Result<void>&)>>(std::move(done));
    auto once = [answer](const Result<void>& opened) {
        if (!*answer) return;
        // Taken out and cleared before the call, so a handler that runs while the callback is busy
        // finds nothing left to call.
        const auto callback = std::move(*answer);
        *answer = nullptr;
        callback(opened);
    };
    QObject::connect(
        process, &QProcess::finished, process,
        [process, once, opener, failed](int code, QProcess::ExitStatus status) {
            // An opener "xdg-open" that exits with 3 is reported as "xdg-open ended with status
            // 3". After the settle time the answer is already given, and this only frees the
            // process object.
            if (status == QProcess::NormalExit && code == 0)
                once({});
            else
                once(failed(status == QProcess::NormalExit
                                ? QStringLiteral("%1 ended with status %2")
                                      .arg(QFileInfo(opener).fileName())
                                      .arg(code)
                                : QStringLiteral("%1 crashed").arg(QFileInfo(opener).fileName())));
            process->deleteLater();
        });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, once, failed](QProcess::ProcessError error) {
                         // Other errors are left to the finished handler; a crash raises both
                         // signals. A failed start never emits finished, so the object has to be
                         // released here.
                         if (error != QProcess::FailedToStart) return;
                         once(failed(process->errorString()));
                         process->deleteLater();
                     });
    // Captures only the callback and not the process, which may be deleted by the time this runs.
    MainQueue::after(openerSettleSeconds, [once] { once({}); });
    // Started last, with the handlers connected, so that an immediate failure to start is not
    // missed.
    process->start(opener, {path});
}

std::optional<QString> DesktopOpener::applicationPath(const QString& desktopId) {
    // An id with a slash could lead out of the application folders.
    if (desktopId.isEmpty() || desktopId.contains(u'/')) return std::nullopt;
    // The folders come in order of priority, the user's own first, so a user's entry is found
    // before a system one of the same name.
    for (const QString& dir : applicationDirs()) {
        const QString path = dir + u'/' + desktopId + QStringLiteral(".desktop");
        if (!QFileInfo(path).isFile()) continue;
        if (desktopEntry(path).value(QStringLiteral("Hidden")) == u"true") continue;
        return path;
    }
    return std::nullopt;
}

bool DesktopOpener::openApplication(const QString& path) {
    // A missing or unreadable entry has no Exec value, so it ends in the empty command below.
    const QStringList command = commandLine(desktopEntry(path).value(QStringLiteral("Exec")));
    if (command.isEmpty()) return false;
    return QProcess::startDetached(command.first(), command.mid(1));
}

std::optional<QImage> DesktopOpener::applicationIcon(const QString& path) {
    const QString icon = desktopEntry(path).value(QStringLiteral("Icon"));
    if (icon.isEmpty()) return std::nullopt;
    QImage image;
    // An entry names either a picture file by its full path or an icon of the current theme. The
    // theme lookup goes through a pixmap, which belongs on the GUI thread.
    if (QFileInfo(icon).isAbsolute()) {
        image.load(icon);
    } else {
        image = QIcon::fromTheme(icon).pixmap(64, 64).toImage();
    }
    // Covers both ways: a file that cannot be loaded and a name the theme does not know.
    if (image.isNull()) return std::nullopt;
    return image;
}

QList<RunningApplication> DesktopOpener::runningApplications() {
    return RunningApps::list();
}

void DesktopOpener::activate(const RunningApplication& app) {
    // Without a bus name there is nobody to address, so the call does nothing.
    if (app.busName.isEmpty()) return;
    const QDBusMessage raise = QDBusMessage::createMethodCall(
        app.busName, QStringLiteral("/org/mpris/MediaPlayer2"),
        QStringLiteral("org.mpris.MediaPlayer2"), QStringLiteral("Raise"));
    // Sent without waiting, so a player that hangs cannot block the caller; the reply, errors
    // included, is dropped.
    QDBusConnection::sessionBus().asyncCall(raise);
}
