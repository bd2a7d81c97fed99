/*
 * Makes and checks cookies without storing any: a cookie carries its epoch in clear, and valid
 * recomputes the hash from that epoch and the sender's endpoint. The random key lives as long as
 * the object, so a cookie passes only with the object that made it. Both methods go through mac,
 * which keeps their hashes comparable.
 */
#include "dplay/machines/source_cookies.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace platform::dplay {
namespace {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

std::uint32_t epoch_of(SourceCookies::Clock::time_point now)
{
    // Division rounds down: 95 s on the clock is epoch 3.
    return static_cast<std::uint32_t>(now.time_since_epoch() / SourceCookies::epoch_length);
}

// Cookie layout: epoch (u32, little-endian), four zero bytes, the hash.
void put_u32(std::byte* at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = std::byte(v >> (8 * i));
    }
}

std::uint32_t get_u32(const std::byte* at)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= std::uint32_t(std::to_integer<std::uint8_t>(at[i])) << (8 * i);
    }
    return v;
}

}  // namespace

SourceCookies::SourceCookies()
{
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not start");
    }
    crypto_shorthash_keygen(key_.data());
}

SourceCookies::~SourceCookies() { sodium_memzero(key_.data(), key_.size()); }

std::uint64_t SourceCookies::mac(const net::Endpoint& source, std::uint32_t epoch) const
{
    // Address, family, port (high byte first) and epoch (low byte first), 23 bytes with no padding
    // that could vary.
    unsigned char message[16 + 1 + 2 + 4];
    std::memcpy(message, source.bytes().data(), 16);
    message[16] = source.is_v4() ? 4 : 6;
    message[17] = static_cast<unsigned char>(source.port() >> 8);
    message[18] = static_cast<unsigned char>(source.port());
    for (int i = 0; i < 4; ++i) {
        message[19 + i] = static_cast<unsigned char>(epoch >> (8 * i));
    }
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, message, sizeof message, key_.data());
    std::uint64_t value = 0;
    std::memcpy(&value, out, sizeof value);
    return value;
}

net::wire::Cookie SourceCookies::make(const net::Endpoint& source, Clock::time_point now) const
{
    // Zeroed here because valid insists that bytes 4 to 7 are zero.
    net::wire::Cookie cookie{};
    const std::uint32_t epoch = epoch_of(now);
    put_u32(cookie.data(), epoch);
    const std::uint64_t hash = mac(source, epoch);
    std::memcpy(cookie.data() + 8, &hash, sizeof hash);
    return cookie;
}

bool SourceCookies::valid(const net::wire::Cookie& cookie, const net::Endpoint& source, Clock::time_point now) const
{
    const std::uint32_t epoch = get_u32(cookie.data());
    const std::uint32_t current = epoch_of(now);
    // A cookie made at 29 s has epoch 0 and passes until 60 s, when the current epoch becomes 2.
    // Epochs ahead of the current one are refused.
    if (epoch != current && epoch + 1 != current) {
        return false;
    }
    // Hashed with the cookie's own epoch, or one from the previous epoch would never match.
    const std::uint64_t expected = mac(source, epoch);
    // Compared in constant time: the hash is the secret's only witness.
    return sodium_memcmp(cookie.data() + 8, &expected, sizeof expected) == 0 &&
           std::all_of(cookie.begin() + 4, cookie.begin() + 8, [](std::byte b) { return b == std::byte{0}; });
}

}  // namespace platform::dplay
