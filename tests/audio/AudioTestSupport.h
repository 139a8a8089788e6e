#pragma once

#include "audio/DigitalMuteChain.h"
#include "support/FakeHal.h"
#include "support/TempHome.h"

#include <QByteArray>
#include <QMap>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>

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
