/*
 * Reads through the given hal, folding failed and empty reads into nullopt for one check.
 */
#include "audio/ZarIzuzaHAL.h"

namespace ZarIzuzaHAL {

std::optional<QString> stringProperty(AudioHal& hal, AudioObjectID object, std::uint32_t selector) {
    QString text;
    if (hal.getText(object, {selector}, text) != HalStatuses::ok || text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace ZarIzuzaHAL
