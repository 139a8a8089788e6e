#pragma once

#include "base/Callback.h"
#include "cloud/AppUpdateWire.h"
#include "cloud/NoticeWire.h"

#include <optional>

// What the application delegate and the updater need of the notices. Main thread.
class INoticeService {
public:
    virtual ~INoticeService() = default;

    // After the text of the notice on display changed.
    Callback<void()> onChanged;

    // The cloud notice when one is held, else the update notice, else nothing.
    virtual std::optional<Notice> current() const = 0;
    // The notice on display announces an update.
    virtual bool showingUpdate() const = 0;
    // Fetches the cloud notice unless a fetch is on its way.
    virtual void refresh() = 0;
    // Fetches when the last check is a day old.
    virtual void refreshIfStale() = 0;
    // The user closed the notice bar.
    virtual void dismissCurrent() = 0;
    // After every successful update check: the manifest when a newer version is offered,
    // nothing when the program is up to date.
    virtual void syncUpdateNotice(const std::optional<AppUpdate>& manifest) = 0;
};
