#include "dplay/machines/session_keys.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace platform::dplay {
namespace {

namespace wire = net::wire;

const unsigned char* uc(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* uc(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

void ready()
{
    static const bool started = sodium_init() >= 0;
    if (!started) {
        throw std::runtime_error("libsodium could not start");
    }
}

std::array<std::byte, 16> guid_bytes(const wire::Guid& g)
{
    std::array<std::byte, 16> out{};
    for (int i = 0; i < 4; ++i) {
        out[i] = std::byte(g.data1 >> (8 * i));
    }
    out[4] = std::byte(g.data2);
    out[5] = std::byte(g.data2 >> 8);
    out[6] = std::byte(g.data3);
    out[7] = std::byte(g.data3 >> 8);
    std::memcpy(out.data() + 8, g.data4.data(), 8);
    return out;
}

// One direction's key: the exchange's key for it, hashed with the
// direction's name, the instance and the password's key.
net::SessionKey bind(const unsigned char* exchanged, const char* direction, const wire::Guid& instance,
                     const PasswordKey& password)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, exchanged, crypto_kx_SESSIONKEYBYTES, net::session_key_size);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(direction), std::strlen(direction));
    const auto id = guid_bytes(instance);
    crypto_generichash_update(&state, uc(id.data()), id.size());
    if (password) {
        crypto_generichash_update(&state, uc(password->bytes().data()), password->bytes().size());
    }
    net::SessionKey key;
    crypto_generichash_final(&state, uc(key.bytes().data()), net::session_key_size);
    sodium_memzero(&state, sizeof state);
    return key;
}

constexpr const char* to_host = "dp8c v2 to host";
constexpr const char* to_client = "dp8c v2 to client";

// The request's fields the proof covers, then the host key it was made for.
std::array<std::byte, wire::connect_request_proven_size + wire::public_key_size> covered(
    const wire::ConnectRequest& request, const wire::PublicKey& host_key)
{
    std::array<std::byte, wire::connect_request_proven_size + wire::public_key_size> out{};
    const auto app = guid_bytes(request.application);
    const auto inst = guid_bytes(request.instance);
    std::byte* at = out.data();
    at = std::copy(app.begin(), app.end(), at);
    at = std::copy(inst.begin(), inst.end(), at);
    at = std::copy(request.client_key.begin(), request.client_key.end(), at);
    std::copy(host_key.begin(), host_key.end(), at);
    return out;
}

}  // namespace


Password& Password::operator=(const Password& other)
{
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

Password::~Password() { wipe(); }

void Password::wipe() { sodium_memzero(text_.data(), text_.size() * sizeof(char16_t)); }

KeyPair make_key_pair()
{
    ready();
    KeyPair pair;
    crypto_kx_keypair(uc(pair.public_key.data()), uc(pair.secret_key.bytes().data()));
    return pair;
}

std::shared_ptr<const KeyPair> make_held_key_pair()
{
    struct Held {
        explicit Held(KeyPair p) : pair(std::move(p))
        {
            locked = sodium_mlock(pair.secret_key.bytes().data(), pair.secret_key.bytes().size()) == 0;
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held()
        {
            if (locked) {
                sodium_munlock(pair.secret_key.bytes().data(), pair.secret_key.bytes().size());
            }
        }
        KeyPair pair;
        bool locked = false;
    };
    auto held = std::make_shared<Held>(make_key_pair());
    return std::shared_ptr<const KeyPair>(held, &held->pair);
}

PasswordKey password_key(std::u16string_view password, const wire::Guid& instance)
{
    ready();
    static_assert(crypto_pwhash_SALTBYTES == 16);
    // The password's UTF-16 units, little-endian, as the API holds them.
    std::string bytes;
    bytes.reserve(password.size() * 2);
    for (char16_t unit : password) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    const auto salt = guid_bytes(instance);
    Secret<32> key;
    const int failed = crypto_pwhash(uc(key.bytes().data()), key.bytes().size(), bytes.data(), bytes.size(),
                                     uc(salt.data()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                     crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_DEFAULT);
    sodium_memzero(bytes.data(), bytes.size());
    if (failed != 0) {
        throw std::bad_alloc();
    }
    return key;
}

namespace {

using Exchange = int (*)(unsigned char*, unsigned char*, const unsigned char*, const unsigned char*,
                         const unsigned char*);

// One side's keys: the exchange (crypto_kx's client or server half) gives
// what this side receives with and sends with, each bound to its direction.
std::optional<net::SessionKeys> exchanged_keys(Exchange exchange, const KeyPair& own, const wire::PublicKey& other,
                                               const char* sending, const char* receiving,
                                               const wire::Guid& instance, const PasswordKey& password)
{
    ready();
    unsigned char rx[crypto_kx_SESSIONKEYBYTES];
    unsigned char tx[crypto_kx_SESSIONKEYBYTES];
    if (exchange(rx, tx, uc(own.public_key.data()), uc(own.secret_key.bytes().data()), uc(other.data())) != 0) {
        return std::nullopt;
    }
    net::SessionKeys keys{bind(tx, sending, instance, password), bind(rx, receiving, instance, password)};
    sodium_memzero(rx, sizeof rx);
    sodium_memzero(tx, sizeof tx);
    return keys;
}

}  // namespace

std::optional<net::SessionKeys> joining_keys(const KeyPair& own, const wire::PublicKey& host_key,
                                             const wire::Guid& instance, const PasswordKey& password)
{
    return exchanged_keys(crypto_kx_client_session_keys, own, host_key, to_host, to_client, instance, password);
}

std::optional<net::SessionKeys> hosting_keys(const KeyPair& own, const wire::PublicKey& client_key,
                                             const wire::Guid& instance, const PasswordKey& password)
{
    return exchanged_keys(crypto_kx_server_session_keys, own, client_key, to_client, to_host, instance, password);
}

wire::SealTag join_proof(const net::SessionKey& send, const wire::ConnectRequest& request,
                         const wire::PublicKey& host_key)
{
    const auto c = covered(request, host_key);
    return net::make_tag(send, net::proof_nonce, c);
}

bool proof_holds(const net::SessionKey& receive, const wire::ConnectRequest& request, const wire::PublicKey& host_key)
{
    const auto c = covered(request, host_key);
    return net::check_tag(receive, net::proof_nonce, c, request.proof);
}

}  // namespace platform::dplay
