#pragma once

#include "pipewire/AudioHal.h"

#include <QString>

#include <cstdint>
#include <optional>

// Text properties of the equaliser's audio objects.
namespace ZarIzuzaHAL {

// A text property at the global scope and main element; none when the read fails or gives no
// text.
std::optional<QString> stringProperty(AudioHal& hal, AudioObjectID object, std::uint32_t selector);

} // namespace ZarIzuzaHAL
