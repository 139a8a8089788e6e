#pragma once

#include "settings/ISaverService.h"

// Registers the album-wall screen saver with the system.
class SaverService final : public ISaverService {
public:
    static SaverService& shared();

    void installIfNeeded() override;

private:
    SaverService() = default;
};
