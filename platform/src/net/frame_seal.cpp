/*
 * Seals and opens frames with ChaCha20-Poly1305, and makes and checks bare tags with the same
 * cipher over an empty message. Frame nonces come from a running number on each side, so both ends
 * must be at the same number for a frame to open. The header travels readable but is authenticated
 * along with the body.
 */
#include "net/frame_seal.h"

#include <sodium.h>

#include <cstring>

namespace platform::net {
namespace {

using Nonce = std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;
// Keys and tags reach libsodium as bare pointers without a length, so these sizes must match the
// cipher's.
static_assert(session_key_size == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(wire::seal_tag_size == crypto_aead_chacha20poly1305_ietf_ABYTES);

// Four zero bytes, then the number, little-endian.
Nonce nonce_of(std::uint64_t n)
{
    // For n = 0x0102 the twelve bytes are 00 00 00 00 02 01, then six zeros.
    Nonce nonce{};
    for (int i = 0; i < 8; ++i) {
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
    // Unlike a plain memset, this is not optimised away when the memory is about to die.
    sodium_memzero(bytes_.data(), bytes_.size());
}

// wipe() is defined in this source file, so the size in use is instantiated here for others to
// link to.
template class Secret<session_key_size>;

// `out` needs room for the whole plain frame plus seal_tag_size bytes.
void FrameSealer::seal(const wire::Frame& plain, std::span<std::byte> out)
{
    const auto in = plain.view();
    const std::size_t body = in.size() - wire::frame_header_size;
    // The header as it travels: its size counts the tag.
    std::memcpy(out.data(), in.data(), wire::frame_header_size);
    // A 100-byte body with its 16-byte tag gives 116, written to bytes 4 to 7 as 74 00 00 00.
    const auto sealed_body = static_cast<std::uint32_t>(body + wire::seal_tag_size);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = std::byte(sealed_body >> (8 * i));
    }
    // Advances with each frame, because a nonce must not repeat under one key.
    const Nonce nonce = nonce_of(next_++);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(uc(out.data() + wire::frame_header_size), &written,
                                              uc(in.data() + wire::frame_header_size), body, uc(out.data()),
                                              wire::frame_header_size, nullptr, nonce.data(), uc(key_.bytes().data()));
}

bool FrameOpener::open(std::span<const std::byte> header, std::span<const std::byte> sealed,
                       std::span<std::byte> out) const
{
    // The first test also keeps the unsigned subtraction in the second from wrapping.
    if (sealed.size() < wire::seal_tag_size || out.size() < sealed.size() - wire::seal_tag_size) {
        return false;
    }
    // next_ is read but not advanced here, so a failed open leaves the number as it was.
    const Nonce nonce = nonce_of(next_);
    unsigned long long written = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(uc(out.data()), &written, nullptr, uc(sealed.data()),
                                                     sealed.size(), uc(header.data()), header.size(), nonce.data(),
                                                     uc(key_.bytes().data())) == 0;
}

// Nonces are laid out as for frames, so a number must not serve twice under the same key, be it
// for a tag or a frame.
wire::SealTag make_tag(const SessionKey& key, std::uint64_t nonce, std::span<const std::byte> covered)
{
    wire::SealTag tag{};
    const Nonce n = nonce_of(nonce);
    unsigned long long tag_size = 0;
    unsigned char nothing[1] = {};  // no message: only the tag is wanted
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(nothing, uc(tag.data()), &tag_size, nothing, 0,
                                                       uc(covered.data()), covered.size(), nullptr, n.data(),
                                                       uc(key.bytes().data()));
    return tag;
}

bool check_tag(const SessionKey& key, std::uint64_t nonce, std::span<const std::byte> covered,
               const wire::SealTag& tag)
{
    const Nonce n = nonce_of(nonce);
    unsigned char nothing[1] = {};
    // True only if key, nonce and covered bytes all match those the tag was made with.
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(nothing, nullptr, nothing, 0, uc(tag.data()),
                                                              uc(covered.data()), covered.size(), n.data(),
                                                              uc(key.bytes().data())) == 0;
}

}  // namespace platform::net
