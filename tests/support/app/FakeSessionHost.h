#pragma once

#include "app/SessionHost.h"

// A window that counts what the album session asks of it and redraws nothing, so a test alone
// decides when the popover state is built.
class FakeSessionHost final : public SessionHost {
public:
    bool shown = false;
    int refreshes = 0;
    int statusUpdates = 0;
    int introRequests = 0;

    bool popoverShown() const override { return shown; }
    void refreshPopoverIfShown() override { ++refreshes; }
    void updateStatusItem() override { ++statusUpdates; }
    void ensureIntroForDisplayed() override { ++introRequests; }
};
