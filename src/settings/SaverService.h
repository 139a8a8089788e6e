#pragma once

#include "base/Callback.h"
#include "settings/ISaverService.h"

#include <QString>

#include <memory>
#include <optional>

class SerialQueue;

// Registers the album wall (MurvaleWall, beside the program) with XScreenSaver once per version
// and place, through the registration tool at ToolPaths "pluginkit", and opens XScreenSaver's
// settings. Without XScreenSaver there is nothing to register and the settings explain why.
class SaverService final : public ISaverService, public std::enable_shared_from_this<SaverService> {
public:
    struct Alert {
        QString message;
        QString informativeText;
        QString button;
    };

    // Where the wall lives, and the install whose bundle.json gives its version.
    struct Environment {
        QString wallPath;
        QString installRoot;
    };

    static constexpr const char* stampKey = "saverAppexStamp";
    // The registration tool gets this long before it counts as failed.
    static constexpr double toolTimeLimit = 30;

    static std::shared_ptr<SaverService> create(Environment environment);
    ~SaverService() override;

    void installIfNeeded() override;
    void openSettings() override;

    // XScreenSaver, whose settings program stands for it, is installed.
    static bool saverAvailable();

    // Shows the explanation when XScreenSaver is missing; set by the part of the program that
    // shows windows. Called on the main queue.
    Callback<void(const Alert&)> presentAlert;

    // Waits until the registrations queued so far have run (tests).
    void drain();

private:
    explicit SaverService(Environment environment);
    void installOnQueue();
    std::optional<QString> shortVersion() const;

    Environment env_;
    std::unique_ptr<SerialQueue> queue_;
};
