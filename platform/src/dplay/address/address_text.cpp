/*
 * Converts text between component bytes, 16-bit units and one-byte strings. Widening and then
 * narrowing gives back any input; encoding and then decoding does so up to the first zero unit.
 */
#include "dplay/address/address_text.h"

namespace platform::dplay::address_text {

std::vector<BYTE> encode(std::u16string_view units)
{
    std::vector<BYTE> out;
    out.reserve(2 * units.size() + 2);
    for (char16_t unit : units) {
        out.push_back(static_cast<BYTE>(unit & 0xFF));
        out.push_back(static_cast<BYTE>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::u16string decode(std::span<const BYTE> data)
{
    std::u16string out;
    // A lone last byte is ignored. The low byte comes first, so 41 00 reads as 0x0041.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        out += unit;
    }
    return out;
}

std::u16string widen(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    for (char byte : bytes) {
        // Goes through unsigned char so that 0xE9 becomes 0x00E9, not 0xFFE9, where char is
        // signed.
        out += static_cast<char16_t>(static_cast<unsigned char>(byte));
    }
    return out;
}

std::optional<std::string> narrow(std::u16string_view units)
{
    std::string out;
    out.reserve(units.size());
    for (char16_t unit : units) {
        if (unit > 0xFF) {
            return std::nullopt;
        }
        out += static_cast<char>(unit);
    }
    return out;
}

}  // namespace platform::dplay::address_text
