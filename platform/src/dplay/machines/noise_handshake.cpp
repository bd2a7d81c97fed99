/*
 * Carries out a two-message key agreement and derives a pair of session keys from it.
 * HandshakeState decides whose turn it is and feeds each public key and exchange result into
 * SymmetricState, whose running hash and chaining key must evolve identically on both sides.
 * CipherState seals each payload with that hash as associated data, so any difference in what the
 * sides have seen makes the payload fail to open. The order is initialize, then one write and one
 * read on each side, then split. A message that fails partway has already changed the hash and
 * perhaps the keys, so the handshake must begin again from initialize.
 */
#include "dplay/machines/noise_handshake.h"

#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>

namespace platform::dplay::noise {
namespace {

constexpr std::size_t block_size = 128;  // BLAKE2b's, for HMAC

// The buffers reach libsodium as bare pointers, so these checks are what ties our sizes of 32 and
// 64 bytes to the lengths it reads and writes.
static_assert(crypto_scalarmult_BYTES == dh_size && crypto_scalarmult_SCALARBYTES == dh_size);
static_assert(crypto_generichash_BYTES_MAX == hash_size);

using Secret64 = net::Secret<hash_size>;

const unsigned char* uc(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* uc(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

void ready()
{
    // sodium_init gives 0 the first time, 1 when already started and a negative number on failure,
    // hence the test for at least 0. The static runs it once, even with several threads arriving
    // together, and a failure is remembered, so later calls throw as well.
    static const bool started = sodium_init() >= 0;
    if (!started) {
        throw std::runtime_error("libsodium could not start");
    }
}

// HASH(a || b || ...): BLAKE2b, unkeyed, 64 bytes.
void hash_of(std::initializer_list<std::span<const std::byte>> parts, std::span<std::byte, hash_size> out)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash_size);
    for (const auto& part : parts) {
        crypto_generichash_update(&state, uc(part.data()), part.size());
    }
    // The output is written only after every part has been absorbed, so it may be the same memory
    // as one of the parts. mix_hash relies on this when it hashes h_ into itself.
    crypto_generichash_final(&state, uc(out.data()), hash_size);
    sodium_memzero(&state, sizeof state);
}

// HMAC-HASH(key, data) for a key no longer than a block, as RFC 2104 has it.
void hmac(std::span<const std::byte> key, std::initializer_list<std::span<const std::byte>> data,
          std::span<std::byte, hash_size> out)
{
    // A longer key would overrun the pads below. The keys passed here are 64 bytes, so the second
    // half of each 128-byte block is the bare pad value.
    assert(key.size() <= block_size);
    std::array<std::byte, block_size> ipad{};
    std::array<std::byte, block_size> opad{};
    std::copy(key.begin(), key.end(), ipad.begin());
    std::copy(key.begin(), key.end(), opad.begin());
    for (std::size_t i = 0; i < block_size; ++i) {
        ipad[i] ^= std::byte{0x36};
        opad[i] ^= std::byte{0x5c};
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash_size);
    crypto_generichash_update(&state, uc(ipad.data()), ipad.size());
    for (const auto& part : data) {
        crypto_generichash_update(&state, uc(part.data()), part.size());
    }
    Secret64 inner;
    crypto_generichash_final(&state, uc(inner.bytes().data()), hash_size);
    // The outer hash runs over 128 bytes of opad and the 64 of the inner result. The inner result
    // depends on the key, so it sits in a Secret64.
    hash_of({opad, inner.bytes()}, out);
    sodium_memzero(&state, sizeof state);
    sodium_memzero(ipad.data(), ipad.size());
    sodium_memzero(opad.data(), opad.size());
}

// HKDF(chaining_key, input_key_material, 2 or 3): the outputs given.
void hkdf(std::span<const std::byte, hash_size> chaining_key, std::span<const std::byte> input_key_material,
          std::span<std::byte, hash_size> out1, std::span<std::byte, hash_size> out2,
          std::span<std::byte, hash_size>* out3 = nullptr)
{
    Secret64 temp_key;
    hmac(chaining_key, {input_key_material}, temp_key.bytes());
    const std::byte one{0x01};
    const std::byte two{0x02};
    const std::byte three{0x03};
    // Each output is chained to the one before and ends in its own counter byte, so out1 must stay
    // untouched until out2 is made, and out2 until the third. Asking for a third output doesn't
    // change the first two.
    hmac(temp_key.bytes(), {std::span(&one, 1)}, out1);
    hmac(temp_key.bytes(), {out1, std::span(&two, 1)}, out2);
    if (out3 != nullptr) {
        hmac(temp_key.bytes(), {out2, std::span(&three, 1)}, *out3);
    }
}

// libsodium leaves what it computed last in its own stack frames (a hash's
// output, an exchange's ladder): once a handshake step is done, the stack
// below the step is overwritten, so that no key outlives it there.
[[gnu::noinline]] void scrub_stack()
{
    // Must be called from the function that made the step, after it returns: noinline gives this
    // array a frame of its own, over the region the finished calls used. Inlined, it would lie in
    // the caller's frame instead. sodium_memzero keeps the writes from being optimized away.
    unsigned char below[16 * 1024];
    sodium_memzero(below, sizeof below);
}

// A HASHLEN output cut to a cipher key.
Key truncated(const Secret64& output)
{
    return Key(std::span<const std::byte, key_size>(output.bytes().data(), key_size));
}

}  // namespace

void generate_key_pair(KeyPair& out)
{
    ready();
    // Any 32 random bytes will do as a secret, since the X25519 multiplication clamps the scalar
    // itself.
    randombytes_buf(out.secret.bytes().data(), dh_size);
    crypto_scalarmult_base(uc(out.public_key.data()), uc(out.secret.bytes().data()));
}

void key_pair_of(std::span<const std::byte, dh_size> secret, KeyPair& out)
{
    ready();
    std::copy(secret.begin(), secret.end(), out.secret.bytes().begin());
    crypto_scalarmult_base(uc(out.public_key.data()), uc(out.secret.bytes().data()));
}

void CipherState::initialize_key(const Key& key)
{
    k_ = key;
    // Nonces count per key, so a new key starts again at 0. Setting the same key twice would
    // repeat nonces.
    n_ = 0;
    has_key_ = true;
}

bool CipherState::encrypt_with_ad(std::span<const std::byte> ad, std::span<const std::byte> plaintext,
                                  std::span<std::byte> out)
{
    if (!has_key_) {
        std::copy(plaintext.begin(), plaintext.end(), out.begin());
        return true;
    }
    // The last nonce is reserved.
    if (n_ == std::numeric_limits<std::uint64_t>::max() || out.size() < plaintext.size() + tag_size) {
        return false;
    }
    // The nonce used is the value before the increment: the first text under a key is sealed with
    // 0, the next with 1.
    net::seal_at(k_, n_++, ad, plaintext, out);
    return true;
}

bool CipherState::decrypt_with_ad(std::span<const std::byte> ad, std::span<const std::byte> ciphertext,
                                  std::span<std::byte> out)
{
    if (!has_key_) {
        std::copy(ciphertext.begin(), ciphertext.end(), out.begin());
        return true;
    }
    if (n_ == std::numeric_limits<std::uint64_t>::max() || !net::open_at(k_, n_, ad, ciphertext, out)) {
        return false;
    }
    // Counted only after a successful open, so a text that doesn't open leaves the nonce where it
    // was, in step with the sender's.
    ++n_;
    return true;
}

void SymmetricState::initialize(std::string_view protocol_name)
{
    ready();
    // Both protocol names fit the first branch: the 37 bytes of the psk name are followed by 27
    // zeros, the 33 of the other by 31. The zero fill must come first, or bytes from an earlier
    // handshake would remain behind the name.
    h_.fill(std::byte{0});
    if (protocol_name.size() <= hash_size) {
        std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
    } else {
        hash_of({std::as_bytes(std::span(protocol_name))}, h_);
    }
    std::copy(h_.begin(), h_.end(), ck_.bytes().begin());
    cipher_ = CipherState{};
}

void SymmetricState::mix_key(std::span<const std::byte> input_key_material)
{
    Secret64 ck;
    Secret64 temp_k;
    hkdf(ck_.bytes(), input_key_material, ck.bytes(), temp_k.bytes());
    ck_ = ck;
    // Replacing the key also sets the nonce back to 0, so every mix_key begins a fresh sequence on
    // both sides.
    cipher_.initialize_key(truncated(temp_k));
}

void SymmetricState::mix_hash(std::span<const std::byte> data) { hash_of({h_, data}, h_); }

void SymmetricState::mix_key_and_hash(std::span<const std::byte> input_key_material)
{
    Secret64 ck;
    Secret64 temp_h;
    Secret64 temp_k;
    std::span<std::byte, hash_size> third(temp_k.bytes());
    hkdf(ck_.bytes(), input_key_material, ck.bytes(), temp_h.bytes(), &third);
    ck_ = ck;
    // The second output goes into the hash and the third becomes the cipher key. The side that
    // opens must use the same order, or its associated data differs.
    mix_hash(temp_h.bytes());
    cipher_.initialize_key(truncated(temp_k));
}

bool SymmetricState::encrypt_and_hash(std::span<const std::byte> plaintext, std::span<std::byte> out)
{
    const std::size_t size = plaintext.size() + cipher_.overhead();
    if (out.size() < size || !cipher_.encrypt_with_ad(h_, plaintext, out)) {
        return false;
    }
    // The sealed bytes are hashed, not the plaintext, and only after sealing: the hash before this
    // message was its associated data. The reader mixes in the same bytes.
    mix_hash(out.first(size));
    return true;
}

bool SymmetricState::decrypt_and_hash(std::span<const std::byte> ciphertext, std::span<std::byte> out)
{
    if (ciphertext.size() < cipher_.overhead() || !cipher_.decrypt_with_ad(h_, ciphertext, out)) {
        return false;
    }
    // The ciphertext is read again here after the plaintext was written, so the two buffers must
    // not overlap. When opening fails, the hash stays as it was.
    mix_hash(ciphertext);
    return true;
}

void SymmetricState::split(Key& first, Key& second) const
{
    Secret64 temp_k1;
    Secret64 temp_k2;
    hkdf(ck_.bytes(), {}, temp_k1.bytes(), temp_k2.bytes());
    first = truncated(temp_k1);
    second = truncated(temp_k2);
}

std::string_view protocol_name(Pattern pattern)
{
    return pattern == Pattern::nk_psk0 ? "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2b" : "Noise_NK_25519_ChaChaPoly_BLAKE2b";
}

void HandshakeState::initialize(Pattern pattern, bool initiator, std::span<const std::byte> prologue,
                                const KeyPair* s, const PublicKey* rs, const Key* psk)
{
    pattern_ = pattern;
    initiator_ = initiator;
    step_ = 0;
    s_ = s;
    // Forgets any ephemeral pair, so set_ephemeral has to come after initialize, not before it.
    has_e_ = false;
    symmetric_.initialize(protocol_name(pattern));
    // Both sides must give the same prologue. It is never sent, but a difference changes the hash
    // and the first payload won't open.
    symmetric_.mix_hash(prologue);
    // The pre-message `<- s`: the responder's static key, known to both.
    if (initiator) {
        assert(rs != nullptr);
        rs_ = *rs;
        symmetric_.mix_hash(rs_);
    } else {
        assert(s != nullptr);
        symmetric_.mix_hash(s->public_key);
    }
    assert((pattern == Pattern::nk_psk0) == (psk != nullptr));
    if (psk != nullptr) {
        psk_ = *psk;
    }
}

void HandshakeState::set_ephemeral(const KeyPair& e)
{
    e_ = e;
    has_e_ = true;
}

bool HandshakeState::mix_dh(const KeyPair& own, const PublicKey& theirs)
{
    net::Secret<dh_size> shared;
    // libsodium refuses a result of all zeros: a key of small order, whose
    // exchange anyone could predict.
    if (crypto_scalarmult(uc(shared.bytes().data()), uc(own.secret.bytes().data()), uc(theirs.data())) != 0) {
        return false;
    }
    symmetric_.mix_key(shared.bytes());
    return true;
}

bool HandshakeState::write_message(std::span<const std::byte> payload, std::span<std::byte> out)
{
    // The work is done in a separate function so that the stack is scrubbed on every way out,
    // failures included, once its frame is gone.
    const bool written = write(payload, out);
    scrub_stack();
    return written;
}

bool HandshakeState::read_message(std::span<const std::byte> message, std::span<std::byte> payload_out)
{
    const bool opened = read(message, payload_out);
    scrub_stack();
    return opened;
}

bool HandshakeState::write(std::span<const std::byte> payload, std::span<std::byte> out)
{
    // The step test is needed beside my_turn: at step 2 my_turn is true again for the responder,
    // which would otherwise write a third message.
    if (step_ > 1 || !my_turn() || out.size() < message_size(payload.size())) {
        return false;
    }
    const bool psk = pattern_ == Pattern::nk_psk0;
    if (step_ == 0 && psk) {
        symmetric_.mix_key_and_hash(psk_.bytes());
    }
    if (!has_e_) {
        generate_key_pair(e_);
        has_e_ = true;
    }
    std::copy(e_.public_key.begin(), e_.public_key.end(), out.begin());
    symmetric_.mix_hash(e_.public_key);
    // Up to here the keys depend only on the psk and the public inputs, so they would repeat from
    // one handshake to the next. Mixing in the ephemeral key makes them differ.
    if (psk) {
        symmetric_.mix_key(e_.public_key);
    }
    // Message 1's `es` from the initiator's side; message 2's `ee`.
    if (!mix_dh(e_, step_ == 0 ? rs_ : re_)) {
        return false;
    }
    if (!symmetric_.encrypt_and_hash(payload, out.subspan(dh_size))) {
        return false;
    }
    ++step_;
    return true;
}

bool HandshakeState::read(std::span<const std::byte> message, std::span<std::byte> payload_out)
{
    // The length is tested before the subtraction, which would wrap around for a shorter message.
    // With 10 bytes of payload the message is dh_size + 10 + tag_size long, and payload_out needs
    // 10.
    if (step_ > 1 || my_turn() || message.size() < dh_size + tag_size ||
        payload_out.size() < message.size() - dh_size - tag_size) {
        return false;
    }
    const bool psk = pattern_ == Pattern::nk_psk0;
    if (step_ == 0 && psk) {
        symmetric_.mix_key_and_hash(psk_.bytes());
    }
    std::copy(message.begin(), message.begin() + dh_size, re_.begin());
    symmetric_.mix_hash(re_);
    if (psk) {
        symmetric_.mix_key(re_);
    }
    // Message 1's `es` from the responder's side, with its static key;
    // message 2's `ee`.
    if (!mix_dh(step_ == 0 ? *s_ : e_, re_)) {
        return false;
    }
    // Opening the payload is what shows that both sides hold the same keys and hash. A different
    // psk, prologue or static key ends here with false.
    if (!symmetric_.decrypt_and_hash(message.subspan(dh_size), payload_out)) {
        return false;
    }
    ++step_;
    return true;
}

void HandshakeState::split(net::SessionKeys& mine) const
{
    assert(finished());
    // SymmetricState gives the initiator's sending key first, so the responder takes the pair
    // swapped: what one side seals with is what the other opens with.
    if (initiator_) {
        symmetric_.split(mine.send, mine.receive);
    } else {
        symmetric_.split(mine.receive, mine.send);
    }
    scrub_stack();
}

}  // namespace platform::dplay::noise
