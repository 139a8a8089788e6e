#include "audio/ZarIzuzaHAL.h"

namespace ZarIzuzaHAL {

std::optional<QString> stringProperty(AudioObjectID object, std::uint32_t selector) {
    QString text;
    if (AudioHal::current().getText(object, {selector}, text) != HalStatuses::ok || text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace ZarIzuzaHAL
