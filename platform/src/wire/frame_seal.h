// Sealing of a connection's frames: each sealed frame's body is encrypted
// and authenticated (ChaCha20-Poly1305, libsodium) with its header as
// associated data, under one key per direction and a nonce that is the
// frame's number in that direction: a Noise transport message, under the
// keys the join's handshake split into. The number is never sent: a frame
// that is replayed, reordered, dropped from the middle, cut or changed
// fails to open, as does one that was never sealed.
#pragma once

#include "wire/wire.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::net {

inline constexpr std::size_t session_key_size = 32;

// A secret that is wiped when it goes, so that no copy outlives its use in
// memory.
template <std::size_t Size>
class Secret {
public:
    Secret() = default;
    explicit Secret(std::span<const std::byte, Size> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
    Secret(const Secret& other) : bytes_(other.bytes_) {}
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Secret& operator=(const Secret& other)
    {
        bytes_ = other.bytes_;
        return *this;
    }
    ~Secret() { wipe(); }

    std::array<std::byte, Size>& bytes() { return bytes_; }
    const std::array<std::byte, Size>& bytes() const { return bytes_; }

private:
    void wipe();
    std::array<std::byte, Size> bytes_{};
};

using SessionKey = Secret<session_key_size>;

// What this side seals with, and what it opens with.
struct SessionKeys {
    SessionKey send;
    SessionKey receive;
};

class FrameSealer {
public:
    explicit FrameSealer(const SessionKey& key) : key_(key) {}

    // `plain` is a frame of a sealed type as wire.h makes it; `out` must
    // hold sealed_size(plain) bytes. Numbers the frame: call once per frame,
    // in the order they go out.
    void seal(const wire::Frame& plain, std::span<std::byte> out);
    static std::size_t sealed_size(const wire::Frame& plain) { return plain.size + wire::seal_tag_size; }

private:
    SessionKey key_;
    std::uint64_t next_ = 0;
};

class FrameOpener {
public:
    explicit FrameOpener(const SessionKey& key) : key_(key) {}

    // Opens the sealed body of the frame whose eight header bytes are
    // `header` into `out` (body size less the tag); false when it does not
    // open as the next frame. Taking the frame moves on to the next number:
    // a frame handed out again is opened again with the same one.
    bool open(std::span<const std::byte> header, std::span<const std::byte> sealed, std::span<std::byte> out) const;
    void taken() { ++next_; }

private:
    SessionKey key_;
    std::uint64_t next_ = 0;
};

// The AEAD itself, under `key` at number `nonce` (the 12-byte nonce is four
// zero bytes, then the number little-endian): `out` holds plain.size() +
// seal_tag_size bytes; open's `out` holds sealed.size() - seal_tag_size and
// is false when the bytes do not open.
void seal_at(const SessionKey& key, std::uint64_t nonce, std::span<const std::byte> ad,
             std::span<const std::byte> plain, std::span<std::byte> out);
bool open_at(const SessionKey& key, std::uint64_t nonce, std::span<const std::byte> ad,
             std::span<const std::byte> sealed, std::span<std::byte> out);

}  // namespace platform::net
