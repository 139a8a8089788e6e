#include "base/ToolPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace ToolPaths {

QString path(const QString& name) {
    const QByteArray var = "MURVALE_TOOL_" + name.toUpper().toUtf8();
    const QString overridden = qEnvironmentVariable(var.constData());
    if (!overridden.isEmpty()) return overridden;
    static const QHash<QString, QString> defaults = {
        // Apple's script runner and log reader do not exist here: without an override they name
        // no program, so nothing else that happens to carry the name is ever run.
        {QStringLiteral("osascript"), QString()},
        {QStringLiteral("log"), QString()},
        {QStringLiteral("perl"), QStringLiteral("/usr/bin/perl")},
        {QStringLiteral("pkill"), QStringLiteral("/usr/bin/pkill")},
        // The program's own XScreenSaver registration, installed beside the program.
        {QStringLiteral("pluginkit"), QStringLiteral("../share/murvale/murvale-saver-register")},
        {QStringLiteral("xscreensaver_settings"), QStringLiteral("/usr/bin/xscreensaver-settings")},
        {QStringLiteral("shasum"), QStringLiteral("/usr/bin/shasum")},
        {QStringLiteral("ditto"), QStringLiteral("/usr/bin/ditto")},
        {QStringLiteral("sh"), QStringLiteral("/bin/sh")},
        {QStringLiteral("xdg_open"), QStringLiteral("/usr/bin/xdg-open")},
    };
    const QString found = defaults.value(name, QStringLiteral("/usr/bin/") + name);
    // A relative default lies inside the install, counted from the program's folder.
    if (found.isEmpty() || found.startsWith(u'/')) return found;
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/' + found);
}

QString executable(const QString& name) {
    const QString p = path(name);
    const QFileInfo info(p);
    return info.isFile() && info.isExecutable() ? p : QString();
}

} // namespace ToolPaths
