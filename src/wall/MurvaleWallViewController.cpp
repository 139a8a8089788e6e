/*
 * Each loadView call replaces the held view and destroys the former one, so references and
 * pointers from an earlier call end there; the log sink defaults to wallInfo.
 */
#include "wall/MurvaleWallViewController.h"

MurvaleWallViewController::MurvaleWallViewController(WallViewEnvironment environment,
                                                     bool isPreview)
    : environment_(std::move(environment)), isPreview_(isPreview) {}

MurvaleWallView& MurvaleWallViewController::loadView() {
    const WallLogSink log = environment_.log ? environment_.log : WallLogSink(wallInfo);
    log(QStringLiteral("VC loadView"));
    saverView_ = std::make_unique<MurvaleWallView>(QRectF(), isPreview_, environment_);
    return *saverView_;
}
