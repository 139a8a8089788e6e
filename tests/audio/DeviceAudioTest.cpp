#include "audio/DeviceAudio.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(DeviceAudio, FormatsTheRateInKilohertzWithoutAUnit) {
    const struct {
        double hz;
        const char* text;
    } cases[] = {
        {0, ""},
        {-1, ""},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {std::numeric_limits<double>::infinity(), ""},
        {44100, "44.1"},
        {44099.6, "44.1"},
        {48000, "48"},
        {88200, "88.2"},
        {96000, "96"},
        {176400, "176.4"},
        {192000, "192"},
        {22050, "22.1"},
        {8000, "8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceAudio::formatRate(c.hz), QString::fromUtf8(c.text)) << c.hz;
    }
}

} // namespace
