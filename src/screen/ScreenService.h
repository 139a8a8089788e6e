#pragma once

#include "screen/IScreenService.h"

// The link to the cover display on the local network.
class ScreenService final : public IScreenService {
public:
    static ScreenService& shared();

    void start() override;
    void sync(const QString& key, bool playing, const std::optional<QImage>& cover,
              const QString& coverKey) override;

private:
    ScreenService() = default;
};
