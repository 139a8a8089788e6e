#pragma once

#include "settings/IUpdateService.h"

// Finds, verifies and installs new versions of the program.
class UpdateService final : public IUpdateService {
public:
    static UpdateService& shared();

    void bootHousekeeping() override;
    void checkIfStale() override;
    void checkOnPopoverOpen() override;

private:
    UpdateService() = default;
};
