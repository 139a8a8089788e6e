/*
 * Checks that an address is openable only with an http or https scheme, in either letter case, and
 * a valid, non-empty host.
 */
#include "core/WebLinks.h"

#include <gtest/gtest.h>

TEST(WebLinksTest, OnlyWebAddressesWithAHostAreOpenable) {
    struct Case {
        const char* text;
        bool openable;
    };
    const Case cases[] = {
        {"https://murvale.app/news?id=3", true},
        {"HTTP://Example.com", true},
        {"http://127.0.0.1:8080/", true},
        {"https://", false},
        {"https:///path", false},
        {"file:///etc/passwd", false},
        {"smb://server/share", false},
        {"javascript:alert(1)", false},
        {"music://music.apple.com/cn/album/1", false},
        {"https://exa mple.com", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Adds the address to a failure message, which would otherwise show just two booleans.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WebLinks::openable(QString::fromUtf8(c.text)).has_value(), c.openable);
    }
}
