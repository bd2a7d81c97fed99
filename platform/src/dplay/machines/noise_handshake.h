// The Noise Protocol Framework's handshake (revision 34) for the two
// patterns a join uses, NK and NKpsk0, with X25519, ChaCha20-Poly1305 and
// BLAKE2b, on libsodium's primitives: its cipher state, symmetric state and
// handshake state as the framework defines them, and nothing else. Pure: no
// socket, lock or clock. The caller decides where each state lives (the
// sessions keep them in guarded memory, wire/guarded_memory.h); each wipes
// its secrets when it goes.
#pragma once

#include "wire/frame_seal.h"
#include "wire/wire.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform::dplay::noise {

inline constexpr std::size_t dh_size = 32;
inline constexpr std::size_t hash_size = 64;
inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t tag_size = net::wire::seal_tag_size;

using PublicKey = net::wire::PublicKey;
using Hash = std::array<std::byte, hash_size>;
using Key = net::Secret<key_size>;

struct KeyPair {
    PublicKey public_key{};
    Key secret;
};

// A fresh pair from the kernel's generator, or the pair of a given secret.
void generate_key_pair(KeyPair& out);
void key_pair_of(std::span<const std::byte, dh_size> secret, KeyPair& out);

class CipherState {
public:
    void initialize_key(const Key& key);
    bool has_key() const { return has_key_; }

    // Without a key, the text passes as it is. `out` holds the input's size
    // plus tag_size once there is a key (less it for decrypt); false when
    // the bytes do not open, or the nonces are spent.
    bool encrypt_with_ad(std::span<const std::byte> ad, std::span<const std::byte> plaintext,
                         std::span<std::byte> out);
    bool decrypt_with_ad(std::span<const std::byte> ad, std::span<const std::byte> ciphertext,
                         std::span<std::byte> out);
    std::size_t overhead() const { return has_key_ ? tag_size : 0; }

private:
    Key k_;
    std::uint64_t n_ = 0;
    bool has_key_ = false;
};

class SymmetricState {
public:
    void initialize(std::string_view protocol_name);
    void mix_key(std::span<const std::byte> input_key_material);
    void mix_hash(std::span<const std::byte> data);
    void mix_key_and_hash(std::span<const std::byte> input_key_material);
    const Hash& handshake_hash() const { return h_; }
    bool encrypt_and_hash(std::span<const std::byte> plaintext, std::span<std::byte> out);
    bool decrypt_and_hash(std::span<const std::byte> ciphertext, std::span<std::byte> out);
    std::size_t overhead() const { return cipher_.overhead(); }
    // The two transport keys: the initiator's sending key first.
    void split(Key& first, Key& second) const;

private:
    CipherState cipher_;
    net::Secret<hash_size> ck_;
    Hash h_{};
};

enum class Pattern { nk, nk_psk0 };
std::string_view protocol_name(Pattern pattern);

// One side of an NK or NKpsk0 handshake: `<- s`, then `-> [psk,] e, es`,
// then `<- e, ee`.
class HandshakeState {
public:
    // The initiator gives the responder's public key `rs`; the responder its
    // static pair `s`, which must outlive this state. `psk` for nk_psk0.
    void initialize(Pattern pattern, bool initiator, std::span<const std::byte> prologue, const KeyPair* s,
                    const PublicKey* rs, const Key* psk);
    // An ephemeral pair made ahead of time; without one, the next message
    // this side writes makes its own.
    void set_ephemeral(const KeyPair& e);

    // The next message, carrying `payload`: its size is message_size(payload
    // size). False when it is not this side's turn, or an exchange gives
    // the all-zero result.
    bool write_message(std::span<const std::byte> payload, std::span<std::byte> out);
    // False when it is not the other side's turn, the message is too short,
    // an exchange gives the all-zero result, or the payload does not open.
    bool read_message(std::span<const std::byte> message, std::span<std::byte> payload_out);
    static constexpr std::size_t message_size(std::size_t payload) { return dh_size + payload + tag_size; }

    bool finished() const { return step_ == 2; }
    // Once finished: this side's sending key, then its receiving key.
    void split(net::SessionKeys& mine) const;
    const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }

private:
    // The side that writes message `step`.
    bool my_turn() const { return initiator_ == (step_ == 0); }
    bool write(std::span<const std::byte> payload, std::span<std::byte> out);
    bool read(std::span<const std::byte> message, std::span<std::byte> payload_out);
    bool mix_dh(const KeyPair& own, const PublicKey& theirs);

    SymmetricState symmetric_;
    Pattern pattern_ = Pattern::nk;
    bool initiator_ = false;
    int step_ = 0;
    const KeyPair* s_ = nullptr;
    KeyPair e_;
    bool has_e_ = false;
    PublicKey rs_{};
    PublicKey re_{};
    Key psk_;
};

}  // namespace platform::dplay::noise
