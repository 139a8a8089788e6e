#pragma once

#include <QString>

// The key of a player's settings switch: "music", "netease", "qq" or "other".
QString sourceKey(const QString& bundleId);
// The player's name as the popover shows it.
QString sourceDisplayName(const QString& bundleId);
