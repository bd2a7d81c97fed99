// The keys of a sealed session (docs/protocol.md, Encryption). A join is a
// Noise handshake: NK, the joining side knowing the host's static key from
// its discovery answer, or NKpsk0 where the session has a password, whose
// stretched key is the psk. Each side brings a fresh ephemeral key, so a
// recorded join replayed gets keys nobody holds. The prologue binds the
// request's clear fields. Every secret here lives in guarded memory
// (wire/guarded_memory.h).
#pragma once

#include "dplay/machines/noise_handshake.h"
#include "wire/frame_seal.h"
#include "wire/guarded_memory.h"
#include "wire/wire.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform::dplay {

using net::Secret;
using noise::KeyPair;

// A password as the API was given it, wiped when it goes.
class Password {
public:
    Password() = default;
    explicit Password(std::u16string_view text) : text_(text) {}
    Password(const Password& other) : text_(other.text_) {}
    Password& operator=(const Password& other);
    ~Password();

    std::u16string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }

private:
    void wipe();
    std::u16string text_;
};

// A host's static key pair, made when it starts hosting and kept for the
// session's life.
std::shared_ptr<const KeyPair> make_host_key_pair();

// What a session's password adds to its handshake (the psk): none without
// a password.
using PasswordKey = std::shared_ptr<const noise::Key>;

// The password stretched with libsodium's password hash (Argon2id, the
// interactive limits; its UTF-16 units little-endian, the instance's wire
// bytes as salt): guessing it from a recorded join costs that hash per guess.
PasswordKey password_key(std::u16string_view password, const net::wire::Guid& instance);

inline constexpr std::string_view join_label = "dp8chat join v3";
inline constexpr std::size_t join_prologue_size = join_label.size() + 16 + 16;
// The label, then the request's application and instance as they travel.
std::array<std::byte, join_prologue_size> join_prologue(const net::wire::Guid& application,
                                                         const net::wire::Guid& instance);

// The joining side's first step: its handshake under way, and the request
// that carries the first message.
struct JoinStart {
    net::Guarded<noise::HandshakeState> handshake;
    net::wire::ConnectRequest request;
};
JoinStart begin_join(const net::wire::PublicKey& host_key, const net::wire::Guid& application,
                     const net::wire::Guid& instance, const PasswordKey& password);
// Its last: the session's keys from the host's reply, none when the reply
// does not open (it is not from the host whose key the answer gave).
std::shared_ptr<const net::SessionKeys> finish_join(noise::HandshakeState& handshake,
                                                    const net::wire::ConnectReply& reply);

// The host's side, all at once: the request's first message read and the
// reply written, with `ephemeral` when one was made ahead of time. The
// keys are set when the first message opened.
struct JoinAnswer {
    net::wire::ConnectReply reply;
    std::shared_ptr<const net::SessionKeys> keys;
};
JoinAnswer answer_join(const KeyPair& host, const PasswordKey& password, const net::wire::ConnectRequest& request,
                       const KeyPair* ephemeral);

}  // namespace platform::dplay
