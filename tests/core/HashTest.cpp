#include "core/StableHash.h"

#include <gtest/gtest.h>

TEST(StableHash, FixedVectorsOverExactUtf8Bytes) {
    EXPECT_EQ(stableHashHex(QString()), "14650fb0739d0383");
    EXPECT_EQ(stableHashHex(QStringLiteral("abc")), "e16801510db89efd");
    EXPECT_EQ(stableHashHex(QStringLiteral("周杰伦")), "4356a56618eb89c4");
    // No normalisation: a decomposed "é" hashes differently from the composed one.
    EXPECT_NE(stableHashHex(QStringLiteral("e\u0301")), stableHashHex(QStringLiteral("\u00e9")));
    EXPECT_EQ(stableHashHex(QStringLiteral("x")).size(), 16);
}
