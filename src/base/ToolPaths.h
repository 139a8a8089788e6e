#pragma once

#include <QString>

// Fixed paths of the system tools the program starts. Each can be replaced through the
// environment variable MURVALE_TOOL_<NAME> (upper case), which is how tests put fakes in place.
namespace ToolPaths {

// `name` is the tool's short name: "osascript", "log", "perl", "pkill", "pluginkit", "shasum",
// "ditto", "sh", "xdg_open", "xscreensaver_settings". Empty for "osascript" and "log" unless
// overridden; "pluginkit" is the program's own screen-saver registration, murvale-saver-register.
QString path(const QString& name);
// The path, or an empty string when no executable file is there.
QString executable(const QString& name);

} // namespace ToolPaths
