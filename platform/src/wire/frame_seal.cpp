/*
 * Encrypts plain frames for the wire and authenticates and decrypts received ones through
 * libsodium. FrameSealer writes a new header first, because seal_at then reads it from the output
 * as associated data; FrameOpener hands the received header to open_at in the same role. Both ends
 * count frames from zero, so their counters must move in step: the opener's moves only when
 * taken() is called.
 */
#include "wire/frame_seal.h"

#include <sodium.h>


namespace platform::net {
namespace {

using Nonce = std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;
// libsodium reads and writes these lengths through bare pointers, so a mismatch has to stop the
// build.
static_assert(session_key_size == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(wire::seal_tag_size == crypto_aead_chacha20poly1305_ietf_ABYTES);

// Four zero bytes, then the number, little-endian.
Nonce nonce_of(std::uint64_t n)
{
    Nonce nonce{};
    for (int i = 0; i < 8; ++i) {
        // For n = 258 (0x0102), bytes 4 and 5 become 2 and 1 and the rest stay zero.
        nonce[4 + i] = static_cast<unsigned char>(n >> (8 * i));
    }
    return nonce;
}

const unsigned char* uc(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* uc(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

}  // namespace

template <std::size_t Size>
void Secret<Size>::wipe()
{
    // A plain memset just before an object dies may be optimised away; sodium_memzero is not.
    sodium_memzero(bytes_.data(), bytes_.size());
}

// wipe() is defined in this file, so a Secret size used elsewhere must be instantiated here to
// link.
template class Secret<session_key_size>;
template class Secret<64>;

void seal_at(const SessionKey& key, std::uint64_t nonce, std::span<const std::byte> ad,
             std::span<const std::byte> plain, std::span<std::byte> out)
{
    const Nonce n = nonce_of(nonce);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(uc(out.data()), &written, uc(plain.data()), plain.size(), uc(ad.data()),
                                              ad.size(), nullptr, n.data(), uc(key.bytes().data()));
}

bool open_at(const SessionKey& key, std::uint64_t nonce, std::span<const std::byte> ad,
             std::span<const std::byte> sealed, std::span<std::byte> out)
{
    // The tag size is tested first because the subtraction after it is unsigned and would wrap for
    // a shorter input.
    if (sealed.size() < wire::seal_tag_size || out.size() < sealed.size() - wire::seal_tag_size) {
        return false;
    }
    const Nonce n = nonce_of(nonce);
    unsigned long long written = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(uc(out.data()), &written, nullptr, uc(sealed.data()),
                                                     sealed.size(), uc(ad.data()), ad.size(), n.data(),
                                                     uc(key.bytes().data())) == 0;
}

void FrameSealer::seal(const wire::Frame& plain, std::span<std::byte> out)
{
    const auto in = plain.view();
    // A 100-byte body arrives as a 108-byte frame, gets a header saying 116, and fills 124 bytes
    // of `out`.
    const std::size_t body = in.size() - wire::frame_header_size;
    // The header as it travels: its size counts the tag.
    const wire::FrameHeader travelling{wire::frame_type(plain), static_cast<std::uint32_t>(body + wire::seal_tag_size)};
    wire::write_frame_header(travelling, out.first<wire::frame_header_size>());
    // The counter moves with the call itself, since using a nonce twice under one key would break
    // the encryption.
    seal_at(key_, next_++, out.first(wire::frame_header_size), in.subspan(wire::frame_header_size),
            out.subspan(wire::frame_header_size));
}

bool FrameOpener::open(std::span<const std::byte> header, std::span<const std::byte> sealed,
                       std::span<std::byte> out) const
{
    return open_at(key_, next_, header, sealed, out);
}

}  // namespace platform::net
