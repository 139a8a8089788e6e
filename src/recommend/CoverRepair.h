#pragma once

#include "recommend/LibraryState.h"
#include "recommend/RecItem.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class CoverService;

// Fills in the covers the library's albums lack: one on demand when an album shows without its
// cover, and every missing one in the background after a start. A cover is tried once per run.
class CoverRepair {
public:
    // What the repair needs of the library whose covers it fills in.
    struct Library {
        // A copy, taken under the library's lock.
        std::function<LibraryState()> read;
        std::function<CoverService&()> covers;
        // Fetches and stores one album's cover and names the source that gave it. Blocking.
        std::function<std::optional<QString>(const RecItem& item, std::function<void()> completion)>
            fetch;
        std::function<void()> notify;
        // Runs work on the recommend queue while the library lives.
        std::function<void(std::function<void()> work)> onQueue;
    };

    explicit CoverRepair(Library library);

    // Main thread.
    void heal(const RecItem& item, std::function<void()> completion);
    void warmUp();
    bool isWarming() const { return coverWarming; }

private:
    struct Run;
    void step(const std::shared_ptr<Run>& run);

    const Library library_;
    // Main thread.
    QSet<QString> coverHealAttempted;
    std::atomic<bool> coverWarming{false};
};
