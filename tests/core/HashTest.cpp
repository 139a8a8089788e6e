#include "core/StableHash.h"

#include <gtest/gtest.h>

TEST(StableHash, KnownVectors) {
    EXPECT_EQ(stableHashHex(QString()), "14650fb0739d0383");
    EXPECT_EQ(stableHashHex(QStringLiteral("abc")), "e16801510db89efd");
}
