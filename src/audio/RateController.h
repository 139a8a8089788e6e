#pragma once

#include "audio/IRateController.h"

// Switches the output device to the rate of the track that Apple Music plays.
class RateController final : public IRateController {
public:
    static RateController& shared();

    void syncWatcherToSetting() override;
    void restoreOnQuit() override;
    void consider(const TrackInfo& track) override;

private:
    RateController() = default;
};
