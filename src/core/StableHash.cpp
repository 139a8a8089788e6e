/*
 * XORs in each byte, then multiplies modulo 2^64; zero padding keeps the result at 16 digits even
 * for small values.
 */
#include "core/StableHash.h"

#include <cstdint>

QString stableHashHex(const QByteArray& utf8) {
    std::uint64_t h = 0x14650FB0739D0383ULL;
    for (const char c : utf8) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001B3ULL;
    }
    return QStringLiteral("%1").arg(h, 16, 16, QLatin1Char('0'));
}

QString stableHashHex(const QString& text) {
    return stableHashHex(text.toUtf8());
}
