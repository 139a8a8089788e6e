#pragma once

#include "cloud/CloudService.h"
#include "platform/Callback.h"

#include <optional>

// What the application delegate needs of the notices. Main thread.
class INoticeService {
public:
    virtual ~INoticeService() = default;

    // After the notice on display changed.
    Callback<void()> onChanged;

    // The cloud notice when one is held, else the update notice, else nothing.
    virtual std::optional<CloudService::Notice> current() const = 0;
    // The notice on display announces an update.
    virtual bool showingUpdate() const = 0;
    virtual void refresh() = 0;
    virtual void refreshIfStale() = 0;
    virtual void dismissCurrent() = 0;
};
