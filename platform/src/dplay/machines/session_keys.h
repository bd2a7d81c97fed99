// The keys of a sealed session (docs/protocol.md, Encryption). The host
// makes a key pair when it starts hosting and gives its public half in its
// discovery answers; a joining side makes a pair for each connection and
// sends its public half with the join request. Each side derives the two
// directions' keys from the exchange (X25519), bound to the session's
// instance and, when the session has one, to its password, so that only the
// host that answered, and only with the same password, can open what the
// other sends. The request carries a proof made with the joining side's
// key, which the host checks before anything else of the join happens.
#pragma once

#include "net/frame_seal.h"
#include "net/wire.h"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::dplay {

using net::Secret;

struct KeyPair {
    net::wire::PublicKey public_key{};
    Secret<32> secret_key;
};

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

// A fresh X25519 key pair from the kernel's generator.
KeyPair make_key_pair();
// The same, for a pair kept for a session's life: its secret is kept out of
// swap and core files where the system allows it (best effort: a limit on
// locked memory may refuse it), and wiped and let go with the last holder.
std::shared_ptr<const KeyPair> make_held_key_pair();

// What a session's password adds to its keys: none without a password.
using PasswordKey = std::optional<Secret<32>>;

// The password stretched with libsodium's password hash, the instance as
// its salt: guessing it from a recorded join costs that hash per guess.
PasswordKey password_key(std::u16string_view password, const net::wire::Guid& instance);

// The joining side's keys: what it sends with, what it opens the host's
// frames with. None when the host's key is not a usable point.
std::optional<net::SessionKeys> joining_keys(const KeyPair& own, const net::wire::PublicKey& host_key,
                                             const net::wire::Guid& instance, const PasswordKey& password);

// The host's keys for one joining side's key; none when that key is not a
// usable point.
std::optional<net::SessionKeys> hosting_keys(const KeyPair& own, const net::wire::PublicKey& client_key,
                                             const net::wire::Guid& instance, const PasswordKey& password);

// The request's proof, made with the joining side's sending key over the
// request's fields and the host's key it was made for; and its check with
// the host's receiving key.
net::wire::SealTag join_proof(const net::SessionKey& send, const net::wire::ConnectRequest& request,
                              const net::wire::PublicKey& host_key);
bool proof_holds(const net::SessionKey& receive, const net::wire::ConnectRequest& request,
                 const net::wire::PublicKey& host_key);

}  // namespace platform::dplay
