#include "platform/ToolPaths.h"

#include <QFileInfo>
#include <QHash>

namespace ToolPaths {

QString path(const QString& name) {
    const QByteArray var = "MURVALE_TOOL_" + name.toUpper().toUtf8();
    const QString overridden = qEnvironmentVariable(var.constData());
    if (!overridden.isEmpty()) return overridden;
    static const QHash<QString, QString> defaults = {
        {QStringLiteral("osascript"), QStringLiteral("/usr/bin/osascript")},
        {QStringLiteral("log"), QStringLiteral("/usr/bin/log")},
        {QStringLiteral("perl"), QStringLiteral("/usr/bin/perl")},
        {QStringLiteral("pkill"), QStringLiteral("/usr/bin/pkill")},
        {QStringLiteral("pluginkit"), QStringLiteral("/usr/bin/pluginkit")},
        {QStringLiteral("shasum"), QStringLiteral("/usr/bin/shasum")},
        {QStringLiteral("ditto"), QStringLiteral("/usr/bin/ditto")},
        {QStringLiteral("sh"), QStringLiteral("/bin/sh")},
        {QStringLiteral("xdg_open"), QStringLiteral("/usr/bin/xdg-open")},
    };
    return defaults.value(name, QStringLiteral("/usr/bin/") + name);
}

QString executable(const QString& name) {
    const QString p = path(name);
    const QFileInfo info(p);
    return info.isFile() && info.isExecutable() ? p : QString();
}

} // namespace ToolPaths
