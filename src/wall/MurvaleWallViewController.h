#pragma once

#include "wall/MurvaleWallView.h"

#include <memory>

// Makes the saver's view when the host asks for it, and keeps it.
class MurvaleWallViewController {
public:
    explicit MurvaleWallViewController(WallViewEnvironment environment = {},
                                       bool isPreview = false);

    // Logs "VC loadView" and makes the view with a zero frame; the host sizes it.
    MurvaleWallView& loadView();
    MurvaleWallView* saverView() const { return saverView_.get(); }

private:
    WallViewEnvironment environment_;
    bool isPreview_;
    std::unique_ptr<MurvaleWallView> saverView_;
};
