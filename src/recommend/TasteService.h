#pragma once

#include "recommend/ITasteService.h"

// The listening-taste text made from the history.
class TasteService final : public ITasteService {
public:
    static TasteService& shared();

    QString currentText() override;
    void evaluateOnPopoverOpen() override;
    void evaluateOnNewRecord() override;

private:
    TasteService() = default;
};
