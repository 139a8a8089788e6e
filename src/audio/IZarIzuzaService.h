#pragma once

// What the application delegate needs of the equaliser.
class IZarIzuzaService {
public:
    virtual ~IZarIzuzaService() = default;
    virtual void bootstrap() = 0;
    // Queues the teardown of the chain and returns at once.
    virtual void shutdown() = 0;
    virtual void notePlaybackState(bool playing) = 0;
};
