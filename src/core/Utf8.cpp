/*
 * Checks, decodes and trims UTF-8 bytes. isValid and trimmedSpacesAndTabs work on the bytes in
 * place and build no QString. The trimming relies on well-formed input, so bytes of unknown origin
 * should pass isValid first.
 */
#include "core/Utf8.h"

#include <QStringDecoder>

namespace Utf8 {

std::optional<QString> decodeStrict(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end an error instead of something kept for a next
    // call.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // The conversion to QString is what runs the decoder, so hasError() means something only after
    // it.
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

bool isValid(QByteArrayView bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The second byte's range rules out overlong forms, surrogates and code points past
        // U+10FFFF.
        int length;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            // E0 80 80 is overlong and fails here because 80 is below A0; ED A0 80, the surrogate
            // U+D800, fails the next test.
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
            return false;
        }
        // Has to precede the reads of p[1] and beyond, which would otherwise run past the end.
        if (end - p < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i < length; ++i)
            if (!continuation(p[i])) return false;
        p += length;
    }
    return true;
}

namespace {

// The length of the space separator or tab that starts at `at`, else 0.
qsizetype spaceAt(QByteArrayView bytes, qsizetype at) {
    // Reading past the end yields 0, which matches no pattern, so a truncated sequence is not a
    // space.
    const auto b = [&](qsizetype i) {
        return at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0;
    };
    switch (b(0)) {
    case 0x09:
    case 0x20:
        return 1;
    case 0xC2: // U+00A0
        return b(1) == 0xA0 ? 2 : 0;
    case 0xE1: // U+1680
        return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2: // U+2000..U+200A, U+202F, U+205F
        // The line and paragraph separators, E2 80 A8 and E2 80 A9, fall outside these ranges and
        // stay.
        if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xAF)) return 3;
        return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3: // U+3000
        return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

// The length of the space separator or tab that ends just before `end`, else 0.
qsizetype spaceBefore(QByteArrayView bytes, qsizetype end) {
    for (qsizetype length = 1; length <= 3 && length <= end; ++length) {
        // The match must reach exactly to `end`: for a space followed by "a", length 2 finds a
        // space of length 1 and is refused.
        if (spaceAt(bytes, end - length) == length) return length;
    }
    return 0;
}

} // namespace

QByteArrayView trimmedSpacesAndTabs(QByteArrayView bytes) {
    qsizetype begin = 0;
    qsizetype end = bytes.size();
    while (begin < end) {
        const qsizetype n = spaceAt(bytes.first(end), begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        // Slicing from `begin` keeps the backward pass off bytes already trimmed; all-space input
        // gives an empty view.
        const qsizetype n = spaceBefore(bytes.sliced(begin, end - begin), end - begin);
        if (n == 0) break;
        end -= n;
    }
    // The result points into the caller's bytes, which must outlive it.
    return bytes.sliced(begin, end - begin);
}

} // namespace Utf8
