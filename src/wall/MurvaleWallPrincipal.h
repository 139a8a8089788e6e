#pragma once

#include "wall/WallLog.h"

// The saver's entry object: it only announces the process and where it was loaded from.
class MurvaleWallPrincipal {
public:
    explicit MurvaleWallPrincipal(const WallLogSink& log = wallInfo);
};
