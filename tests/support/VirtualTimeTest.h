#pragma once

#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <memory>

// A test that runs in virtual time: the clock is installed before it, and what it left queued is
// settled before real time comes back.
class VirtualTimeTest : public ::testing::Test {
protected:
    void SetUp() override { clock = VirtualClock::install(); }
    void TearDown() override {
        clock->settle();
        VirtualClock::uninstall();
    }
    std::shared_ptr<VirtualClock> clock;
};
