#pragma once

#include "support/QtPrinters.h"
#include "audio/DeviceAudio.h"
#include "audio/DigitalMuteChain.h"
#include "audio/LogRateWatcher.h"
#include "audio/MusicRemote.h"
#include "support/TempHome.h"
#include "support/audio/FakeHal.h"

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

// Sets environment variables for the life of the object (children started meanwhile see them).
class ScopedEnv {
public:
    ScopedEnv() = default;
    // Puts back each variable touched, and unsets those that did not exist before.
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
    // Must run before the change. Only the first call for a name stores anything: after setting a
    // variable to "1" and then "2", the value from before the "1" comes back.
    void remember(const char* name) {
        if (!saved_.contains(name))
            saved_.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name))
                                                                : std::nullopt);
    }
    // No value means that the variable was unset, which is not the same as set but empty.
    QMap<QByteArray, std::optional<QByteArray>> saved_;
};

inline QString fixtureTool(const QString& name) {
    return QStringLiteral(MURVALE_TEST_FIXTURES) + QStringLiteral("/tools/") + name;
}

// A log reader in memory: the test hands chunks to the watcher on its own thread.
class FakeLog {
public:
    // Shared by the fake, its tools and its streams, so it lives as long as the last of them.
    // Readers are never removed: launches() counts the ended ones too, and a test can still write
    // as an earlier reader.
    struct State {
        std::mutex mutex;
        std::vector<std::function<void(const QByteArray&)>> readers;
        int sweeps = 0;
        // One flag for all streams: a launch sets it, and terminate() on a stream or end() clears
        // it.
        bool running = false;
    };

    // The functions capture the shared state and not the fake itself, so they stay valid if they
    // outlive it.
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
        // Copied under the lock and called after it is released: a handler that launches, sweeps
        // or terminates in response takes the same mutex, and would deadlock if it were still
        // held.
        std::function<void(const QByteArray&)> onChunk;
        {
            std::lock_guard lock(state_->mutex);
            // After three launches, -1 picks index 2, the newest, and 0 the first. With no launch
            // yet, at() throws.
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
        // Nothing is called back; the end shows only through isRunning() of the stream.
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

// Apple Music in memory, answering the scripts of MusicRemote by their exact text. Every script is
// journaled by name; the control scripts change the state as Music would.
class FakeMusic {
public:
    // The numbers are kept as text because they are pasted into the answers as they stand, so a
    // test can also supply odd ones.
    struct State {
        bool running = true;
        QString state = QStringLiteral("playing");
        QString title;
        QString position = QStringLiteral("0");
        QString sampleRate = QStringLiteral("0");
        QString location;
    };

    // A script that matches none of the known texts gets no answer and leaves no trace in the
    // journal. The lock is held for the whole script, so a change by the test falls before or
    // after it, never in its middle.
    MusicRemote::Runner runner() {
        return [shared = shared_](const QString& script) -> std::optional<QString> {
            std::lock_guard lock(shared->mutex);
            const QString name = nameOf(script);
            if (name.isEmpty()) return std::nullopt;
            shared->journal.append(name);
            State& s = shared->state;
            // Runs before the state is read, so the answer already shows what it changed; if it
            // clears running, the script gets the blank line. It is called under the lock, so it
            // must work on the State it is given: calling change() or journal() from it would
            // deadlock.
            if (shared->react) shared->react(name, s);
            if (!s.running) return QStringLiteral("\n");
            // When stopped, the two longer queries answer with a blank line, while currentTitle
            // still gives the title.
            const bool stopped = s.state == QLatin1String("stopped");
            if (name == QLatin1String("currentTitle")) return s.title + u'\n';
            // Fields are separated by tabs and ended by a newline: title "Song" at "96000" without
            // a location gives "Song", tab, "96000", tab, newline.
            if (name == QLatin1String("askSampleRate"))
                return stopped ? QStringLiteral("\n")
                               : s.title + u'\t' + s.sampleRate + u'\t' + s.location + u'\n';
            // A state other than "playing" or "stopped" is reported as paused.
            if (name == QLatin1String("playbackSnapshot"))
                return stopped ? QStringLiteral("\n")
                               : s.title + u'\t' + s.position + u'\t' +
                                     (s.state == QLatin1String("playing") ? "playing" : "paused") +
                                     u'\n';
            // Control scripts do nothing while stopped. Pause and resume keep the position;
            // restart plays from 0 whether it was paused or playing.
            if (!stopped) {
                if (name == QLatin1String("pause")) s.state = QStringLiteral("paused");
                if (name == QLatin1String("resume")) s.state = QStringLiteral("playing");
                if (name == QLatin1String("restart")) {
                    s.state = QStringLiteral("playing");
                    s.position = QStringLiteral("0");
                }
            }
            return QStringLiteral("\n");
        };
    }

    template <class F> void change(F&& f) {
        std::lock_guard lock(shared_->mutex);
        f(shared_->state);
    }
    // Runs inside every script, before it is answered (a user who acts at just that moment).
    void reactWith(std::function<void(const QString& script, State& state)> react) {
        std::lock_guard lock(shared_->mutex);
        shared_->react = std::move(react);
    }
    QStringList journal() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->journal;
    }
    // Only pause, resume and restart.
    QStringList commands() const {
        // journal() returns a copy taken under the lock, so the filtering needs none. Order and
        // repeats are kept.
        QStringList out;
        for (const QString& name : journal()) {
            if (name == QLatin1String("pause") || name == QLatin1String("resume") ||
                name == QLatin1String("restart"))
                out.append(name);
        }
        return out;
    }
    void clearJournal() {
        std::lock_guard lock(shared_->mutex);
        shared_->journal.clear();
    }

private:
    // Compares the whole text with what MusicRemote produces now, so the fake follows a change to
    // a script's wording without an edit here. A new script has to be added to this table, or its
    // runner call gets no answer.
    static QString nameOf(const QString& script) {
        namespace Scripts = MusicRemote::Scripts;
        const std::pair<QString, QString> known[] = {
            {Scripts::currentTitle(), QStringLiteral("currentTitle")},
            {Scripts::askSampleRate(), QStringLiteral("askSampleRate")},
            {Scripts::playbackSnapshot(), QStringLiteral("playbackSnapshot")},
            {Scripts::pause(), QStringLiteral("pause")},
            {Scripts::resume(), QStringLiteral("resume")},
            {Scripts::restart(), QStringLiteral("restart")},
        };
        for (const auto& [text, name] : known) {
            if (text == script) return name;
        }
        return QString();
    }

    struct Shared {
        std::mutex mutex;
        State state;
        QStringList journal;
        std::function<void(const QString&, State&)> react;
    };
    // The runner holds this pointer too, so it can still be called after the fake is gone.
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// An equaliser chain that records its digital mute.
class FakeChain final : public DigitalMuteChain {
public:
    bool isChainActive() override { return active; }
    AudioObjectID boundOutputDeviceID() override { return bound; }
    void setDigitalMute(bool muted) override {
        // The value is stored before the count goes up, so a test that waits for the count then
        // reads a value at least that new.
        digitallyMuted = muted;
        ++calls;
    }

    // Atomic, so that a test can set and read them while another thread uses the chain.
    std::atomic<bool> active{true};
    std::atomic<AudioObjectID> bound{0};
    std::atomic<bool> digitallyMuted{false};
    // Counts each call, including one that repeats the current value.
    std::atomic<int> calls{0};
};

// A temporary home with FakeHal as the audio hardware.
class HalTest : public TempHomeTest {
protected:
    // The log lines since the test began, as written through Log::info.
    QStringList logLines() const { return home.systemLog(); }

    // Must stay declared before audio, which is built from it; members are initialised in the
    // order of declaration. The chain, by contrast, is looked up through a function, so a test can
    // set it later.
    std::shared_ptr<FakeHal> hal = std::make_shared<FakeHal>();
    // The equaliser chain that mutes go through; none unless a test sets one.
    std::shared_ptr<DigitalMuteChain> muteChain;
    // The output device on it.
    DeviceAudio audio{hal, [this] { return muteChain; }};
};
