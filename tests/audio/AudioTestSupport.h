#pragma once

#include "audio/DigitalMuteChain.h"
#include "support/FakeHal.h"
#include "support/TempHome.h"

#include <QStringList>

#include <atomic>
#include <memory>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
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
