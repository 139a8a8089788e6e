/*
 * Holds the byte-level UTF-8 functions to the results of their text-based counterparts. Validity
 * and strict decoding are compared with Qt's decoder over a table of edge cases, and trimming is
 * compared with Text::trimmedSpacesAndTabs over nearly the whole Unicode range. A change to either
 * trimming function therefore has to be made in both.
 */
#include "core/Utf8.h"
#include "core/Text.h"

#include <QStringDecoder>

#include <gtest/gtest.h>

namespace {

bool qtAccepts(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end an error; otherwise the decoder would keep it
    // and wait for more bytes.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder(bytes); // decoding happens on conversion
    return !decoder.hasError();
}

} // namespace

// The byte check stands in for a decode in the adapter's line reader: the two must agree.
TEST(Utf8, ValidityAgreesWithTheDecoder) {
    // The case with a NUL passes its length, since a plain literal would end at the NUL and test
    // "a" alone.
    const struct {
        const char* name;
        QByteArray bytes;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ascii and NUL", QByteArray("a\0b", 3), true},
        {"two, three and four bytes", "\xC3\xA9\xE5\x91\xA8\xF0\x9F\x8E\xB5", true},
        {"largest code point", "\xF4\x8F\xBF\xBF", true},
        {"noncharacters", "\xEF\xBF\xBF\xEF\xB7\x90", true},
        {"byte-order mark", "\xEF\xBB\xBFx", true},
        {"stray continuation", "a\x80", false},
        {"overlong two bytes", "\xC0\x80", false},
        {"overlong C1", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x80\x80", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"cut at the end", "\xE5\x91", false},
        {"cut before ASCII", "\xE5\x91x", false},
        {"four bytes cut", "\xF0\x9F\x8E", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8::isValid(c.bytes), c.valid) << c.name;
        EXPECT_EQ(qtAccepts(c.bytes), c.valid) << c.name;
        EXPECT_EQ(Utf8::decodeStrict(c.bytes).has_value(), c.valid) << c.name;
    }
    // A leading byte-order mark is valid but left out of the text. The literal is split because
    // "a" is a hex digit and would join the escape before it.
    EXPECT_EQ(Utf8::decodeStrict("\xEF\xBB\xBF"
                                 "a\xC3\xA9"),
              QStringLiteral("aé"));
}

TEST(Utf8, TrimmingBytesAgreesWithTrimmingText) {
    for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const QString one = QString::fromUcs4(&cp, 1);
        // The character stands on both sides of the "x", so one comparison covers trimming at the
        // start and at the end.
        const QString text = one + QStringLiteral("x") + one;
        const QByteArray bytes = text.toUtf8();
        // ASSERT stops at the first mismatch instead of reporting possibly thousands.
        ASSERT_EQ(Utf8::trimmedSpacesAndTabs(bytes).toByteArray(),
                  Text::trimmedSpacesAndTabs(text).toUtf8())
            << "U+" << std::hex << quint32(cp);
    }
    // Multi-byte spaces and ASCII blanks are mixed at both ends; the space inside the braces must
    // stay.
    const QByteArray mixed = "\t \xE3\x80\x80\xC2\xA0{\"a\": 1}\xE2\x80\xAF \t";
    EXPECT_EQ(Utf8::trimmedSpacesAndTabs(mixed).toByteArray(), "{\"a\": 1}");
    EXPECT_EQ(Utf8::trimmedSpacesAndTabs(" \t\xE2\x80\x80 ").toByteArray(), "");
    EXPECT_EQ(Utf8::trimmedSpacesAndTabs("x\n").toByteArray(), "x\n");
}
