#pragma once

#include "base/Callback.h"

#include <QString>

// What the application delegate needs of the listening-taste text.
class ITasteService {
public:
    virtual ~ITasteService() = default;

    // On the main queue, after the taste text changed.
    Callback<void()> onTextUpdated;

    // Empty until a text was generated. Any thread.
    virtual QString currentText() = 0;
    // At most once a local day.
    virtual void evaluateOnPopoverOpen() = 0;
    // Right after each recorded report; returns at once.
    virtual void evaluateOnNewRecord() = 0;
};
