#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

// What the application delegate and the settings routes need of the equaliser.
class IZarIzuzaService {
public:
    using StateCompletion = std::function<void(const QJsonObject& state)>;

    virtual ~IZarIzuzaService() = default;
    virtual void bootstrap() = 0;
    // Queues the teardown of the chain and returns at once.
    virtual void shutdown() = 0;
    virtual void notePlaybackState(bool playing) = 0;

    virtual void setEnabled(bool on) = 0;
    // False, changing nothing, for an id that is neither "flat" nor in the catalogue.
    virtual bool applyTemplate(const QString& id) = 0;
    // The equaliser as the settings page sees it, after a fetch of the catalogue; the completion
    // runs once, on the thread that delivers the reply.
    virtual void refresh(StateCompletion completion) = 0;
    // Opens the correction file (made first when missing) with the desktop's editor for it;
    // `done` runs once, on the main thread, with whether the desktop took it.
    virtual void openCorrectionFile(std::function<void(bool opened)> done) = 0;
    // Why the chain is not available; none when it is.
    virtual std::optional<QString> lastEngineError() = 0;
};
