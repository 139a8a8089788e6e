#pragma once

#include "base/Result.h"

// The program's entry among what the desktop starts at login.
class ILoginItem {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    virtual ~ILoginItem() = default;
    virtual Status status() = 0;
    virtual Result<void> registerItem() = 0;
    // Blocking; callers that must not wait run it on a global queue.
    virtual Result<void> unregisterItem() = 0;
};
