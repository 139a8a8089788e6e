#pragma once

#include <QString>

#include <optional>

// The installed program is one folder named "Murvale" holding bin/Murvale, bin/MurvaleWall and
// share/murvale/, where "bundle.json" names the program and its version. The build tree has no
// "bundle.json": it is not an install.
namespace InstallBundle {

inline constexpr const char* identifier = "com.murvale.app";
inline constexpr const char* folderName = "Murvale";

struct Info {
    QString identifier;
    QString version;
};

// The folder the running program was started from, and the install around it (its parent).
QString programDir();
QString runningRoot();
// "<root>/share/murvale/bundle.json".
QString infoPath(const QString& root);
// Nothing when the file is missing, unreadable, oversized or holds no JSON object; a field that is
// not text reads as empty.
std::optional<Info> read(const QString& root);

} // namespace InstallBundle
