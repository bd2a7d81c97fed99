/*
 * Draws 64-bit values from the kernel and shapes two of them into a random GUID.
 */
#include "dplay/session/random_ids.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace platform::dplay {

std::uint64_t random_u64()
{
    // From the kernel's generator: nonces must not be guessable from the
    // ones a peer has seen.
    std::uint64_t value = 0;
    auto* at = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        const ssize_t n = ::getrandom(at + got, sizeof value - got, 0);
        if (n > 0) {
            // A short read goes on from where it stopped and an interrupted one is retried;
            // another error drops the partial bytes and joins two 32-bit draws instead.
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            std::random_device fallback;
            return (static_cast<std::uint64_t>(fallback()) << 32) ^ fallback();
        }
    }
    return value;
}

GUID random_guid()
{
    const std::uint64_t a = random_u64();
    const std::uint64_t b = random_u64();
    GUID g{};
    g.Data1 = static_cast<std::uint32_t>(a);
    g.Data2 = static_cast<std::uint16_t>(a >> 32);
    // Sets the version nibble to 4: top bits 0xABCD become 0x4BCD.
    g.Data3 = static_cast<std::uint16_t>(((a >> 48) & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = static_cast<std::uint8_t>(b >> (8 * i));
    }
    // Sets the top two bits to the binary 10 of the standard variant: 0xFF becomes 0xBF.
    g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

}  // namespace platform::dplay
