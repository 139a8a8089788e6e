/*
 * Tests the readers that take an integer or a text from a JSON value and report another type as
 * missing or empty instead of converting it.
 */
#include "base/JsonFields.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {
// The value of "v" in a JSON text, as it arrives from outside.
QJsonValue parsed(const char* json) {
    return QJsonDocument::fromJson(QByteArray("{\"v\": ") + json + "}").object().value("v");
}
} // namespace

// Fractions are cut towards zero, so -7.9 gives -7 and not -8. 9.3e18 lies just above the largest
// qint64, about 9.22e18, and counts as missing; it is not clamped.
TEST(JsonFields, IntegersAreExactTruncatedOrMissing) {
    const struct {
        const char* json;
        std::optional<qint64> expected;
    } cases[] = {
        {"42", 42},
        {"-7.9", -7},
        {"9007199254740993", 9007199254740993LL}, // beyond a double's exact range
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9.3e18", std::nullopt},
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonFields::integer(parsed(c.json)), c.expected) << c.json;
    EXPECT_EQ(JsonFields::integer(QJsonValue()), std::nullopt);
}

TEST(JsonFields, TextIsAStringOrEmpty) {
    EXPECT_EQ(JsonFields::text(parsed("\"周\"")), "周");
    for (const char* other : {"5", "null", "[\"a\"]", "{}", "false"}) {
        EXPECT_EQ(JsonFields::text(parsed(other)), "") << other;
        EXPECT_EQ(JsonFields::optionalText(parsed(other)), std::nullopt) << other;
    }
    // An empty string is still a string: optionalText keeps it apart from a missing one, while
    // text gives "" for both.
    EXPECT_EQ(JsonFields::optionalText(parsed("\"\"")), QString(""));
    EXPECT_EQ(JsonFields::text(QJsonObject{{"k", "v"}}, "k"), "v");
    EXPECT_EQ(JsonFields::text(QJsonObject{{"k", "v"}}, "absent"), "");
}
