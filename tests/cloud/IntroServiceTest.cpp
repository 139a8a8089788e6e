#include "cloud/IntroService.h"

#include <gtest/gtest.h>

namespace {

TEST(IntroService, NormalizeParagraphsTrimsLinesAndDropsEmptyOnes) {
    const struct {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"", ""},
        {"one", "one"},
        {"  one \t\n\n\t two  \n", "one\ntwo"},
        {"one\n \t \ntwo", "one\ntwo"},
        // Only spaces and tabs are trimmed: a carriage return stays, and keeps its line.
        {"one\r\n\r\ntwo", "one\r\n\r\ntwo"},
        {"\u3000全角空格\u3000\n下一段", "全角空格\n下一段"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IntroService::normalizeParagraphs(QString::fromUtf8(c.text)),
                  QString::fromUtf8(c.normalized))
            << c.text;
    }
}

} // namespace
