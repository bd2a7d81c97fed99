// Texts in address components: 16-bit little-endian units ending in a zero
// unit. The programs put one typed byte in each unit, so a host name read
// back is the bytes the units carry.
#pragma once

#include <windows.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::dplay::address_text {

// The bytes a component holds for `units`, the zero unit included.
std::vector<BYTE> encode(std::u16string_view units);

// The units a component holds, up to its first zero unit.
std::u16string decode(std::span<const BYTE> data);

// One unit for each byte.
std::u16string widen(std::string_view bytes);

// The byte each unit carries; nothing when a unit is beyond a byte.
std::optional<std::string> narrow(std::u16string_view units);

}  // namespace platform::dplay::address_text
