#pragma once

#include "audio/DigitalMuteChain.h"
#include "audio/LogRateWatcher.h"
#include "support/FakeHal.h"
#include "support/TempHome.h"

#include <QByteArray>
#include <QMap>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

// Sets environment variables for the life of the object (children started meanwhile see them).
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv() {
        for (auto it = saved_.begin(); it != saved_.end(); ++it) {
            if (it.value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const char* name, const QByteArray& value) {
        remember(name);
        qputenv(name, value);
    }
    void unset(const char* name) {
        remember(name);
        qunsetenv(name);
    }

private:
    void remember(const char* name) {
        if (!saved_.contains(name))
            saved_.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name))
                                                                : std::nullopt);
    }
    QMap<QByteArray, std::optional<QByteArray>> saved_;
};

inline QString fixtureTool(const QString& name) {
    return QStringLiteral(MURVALE_TEST_FIXTURES) + QStringLiteral("/tools/") + name;
}

// A log reader in memory: the test hands chunks to the watcher on its own thread.
class FakeLog {
public:
    struct State {
        std::mutex mutex;
        std::vector<std::function<void(const QByteArray&)>> readers;
        int sweeps = 0;
        bool running = false;
    };

    LogRateWatcher::Tools tools() const {
        LogRateWatcher::Tools tools;
        tools.sweep = [state = state_] {
            std::lock_guard lock(state->mutex);
            ++state->sweeps;
        };
        tools.launch = [state = state_](std::function<void(const QByteArray&)> onChunk)
            -> std::unique_ptr<LogRateWatcher::Stream> {
            std::lock_guard lock(state->mutex);
            state->readers.push_back(std::move(onChunk));
            state->running = true;
            return std::make_unique<Stream>(state);
        };
        return tools;
    }

    // Output of the newest reader, or of an earlier one.
    void write(const QByteArray& bytes, int reader = -1) {
        std::function<void(const QByteArray&)> onChunk;
        {
            std::lock_guard lock(state_->mutex);
            onChunk = state_->readers.at(reader < 0 ? state_->readers.size() - 1 : reader);
        }
        onChunk(bytes);
    }
    void line(const QString& text) { write(text.toUtf8() + '\n'); }
    int launches() const {
        std::lock_guard lock(state_->mutex);
        return int(state_->readers.size());
    }
    int sweeps() const {
        std::lock_guard lock(state_->mutex);
        return state_->sweeps;
    }
    bool running() const {
        std::lock_guard lock(state_->mutex);
        return state_->running;
    }
    // The reader ends by itself.
    void end() {
        std::lock_guard lock(state_->mutex);
        state_->running = false;
    }

private:
    class Stream final : public LogRateWatcher::Stream {
    public:
        explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
        bool isRunning() const override {
            std::lock_guard lock(state_->mutex);
            return state_->running;
        }
        void terminate() override {
            std::lock_guard lock(state_->mutex);
            state_->running = false;
        }

    private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An equaliser chain that records its digital mute.
class FakeChain final : public DigitalMuteChain {
public:
    bool isChainActive() override { return active; }
    AudioObjectID boundOutputDeviceID() override { return bound; }
    void setDigitalMute(bool muted) override {
        digitallyMuted = muted;
        ++calls;
    }

    std::atomic<bool> active{true};
    std::atomic<AudioObjectID> bound{0};
    std::atomic<bool> digitallyMuted{false};
    std::atomic<int> calls{0};
};

// A temporary home with FakeHal installed as the audio hardware.
class HalTest : public TempHomeTest {
protected:
    void SetUp() override { AudioHal::install(hal); }
    void TearDown() override {
        DigitalMuteChain::registerChain(nullptr);
        AudioHal::install(nullptr);
    }

    // The log lines since the test began, as written through Log::info.
    QStringList logLines() const { return home.systemLog(); }

    std::shared_ptr<FakeHal> hal = std::make_shared<FakeHal>();
};
