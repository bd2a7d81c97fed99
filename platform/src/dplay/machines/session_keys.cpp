/*
 * Derives a session's keys from a Noise handshake of two messages. The joining side calls
 * begin_join, sends the request it returns, then gives the same handshake and the host's reply to
 * finish_join; the host does its half in one answer_join call. Both sides must reach the same
 * pattern, prologue and psk, or a message does not open. A password becomes the psk through
 * password_key, which both sides must call with the same instance, since that is the salt.
 */
#include "dplay/machines/session_keys.h"

#include <sodium.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace platform::dplay {
namespace {

namespace wire = net::wire;

unsigned char* uc(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// A side with a password and one without pick different patterns, so their join fails at the first
// message.
noise::Pattern pattern_for(const PasswordKey& password)
{
    return password ? noise::Pattern::nk_psk0 : noise::Pattern::nk;
}

// Both handshake messages carry an empty payload: what the joining side
// has to say comes sealed, after the handshake.
constexpr std::size_t message_size = noise::HandshakeState::message_size(0);
static_assert(message_size == wire::handshake_message_size);

}  // namespace

Password& Password::operator=(const Password& other)
{
    // Assigning to itself would otherwise wipe the text before copying it.
    if (this != &other) {
        // The old characters are zeroed first, as the assignment may free their buffer.
        wipe();
        text_ = other.text_;
    }
    return *this;
}

Password::~Password() { wipe(); }

void Password::wipe() { sodium_memzero(text_.data(), text_.size() * sizeof(char16_t)); }

std::shared_ptr<const KeyPair> make_host_key_pair()
{
    auto pair = net::make_shared_guarded<KeyPair>();
    noise::generate_key_pair(*pair);
    return pair;
}

PasswordKey password_key(std::u16string_view password, const wire::Guid& instance)
{
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not start");
    }
    static_assert(crypto_pwhash_SALTBYTES == 16);
    // The password's UTF-16 units, little-endian, as the API holds them.
    std::string bytes;
    // Reserved in full so that push_back never reallocates and leaves a stray copy of the password
    // in freed memory.
    bytes.reserve(password.size() * 2);
    for (char16_t unit : password) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    auto salt = wire::guid_bytes(instance);
    auto key = net::make_shared_guarded<noise::Key>();
    const int failed = crypto_pwhash(uc(key->bytes().data()), key->bytes().size(), bytes.data(), bytes.size(),
                                     uc(salt.data()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                     crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13);
    // Wiped before the result is looked at, so the failing path clears the password bytes too.
    sodium_memzero(bytes.data(), bytes.size());
    if (failed != 0) {
        throw std::bad_alloc();
    }
    return key;
}

std::array<std::byte, join_prologue_size> join_prologue(const wire::Guid& application, const wire::Guid& instance)
{
    std::array<std::byte, join_prologue_size> out{};
    const auto label = std::as_bytes(std::span(join_label));
    const auto app = wire::guid_bytes(application);
    const auto inst = wire::guid_bytes(instance);
    // The label fills bytes 0 to 14, the application 15 to 30 and the instance 31 to 46.
    std::byte* at = std::copy(label.begin(), label.end(), out.begin());
    at = std::copy(app.begin(), app.end(), at);
    std::copy(inst.begin(), inst.end(), at);
    return out;
}

// Callers must check `handshake` in the result before using it: it is empty when the first message
// could not be written.
JoinStart begin_join(const wire::PublicKey& host_key, const wire::Guid& application, const wire::Guid& instance,
                     const PasswordKey& password)
{
    JoinStart start{net::make_guarded<noise::HandshakeState>(), wire::ConnectRequest{application, instance, {}}};
    start.handshake->initialize(pattern_for(password), true, join_prologue(application, instance), nullptr,
                                &host_key, password.get());
    if (!start.handshake->write_message({}, start.request.message)) {
        // The host's key is no usable point: nobody could answer.
        start.handshake.reset();
    }
    return start;
}

std::shared_ptr<const net::SessionKeys> finish_join(noise::HandshakeState& handshake, const wire::ConnectReply& reply)
{
    if (!handshake.read_message(reply.message, {})) {
        return nullptr;
    }
    auto keys = net::make_shared_guarded<net::SessionKeys>();
    handshake.split(*keys);
    return keys;
}

// `keys` stays null when either message step fails, so callers test it before sending the reply.
JoinAnswer answer_join(const KeyPair& host, const PasswordKey& password, const wire::ConnectRequest& request,
                       const KeyPair* ephemeral)
{
    JoinAnswer answer;
    auto handshake = net::make_guarded<noise::HandshakeState>();
    handshake->initialize(pattern_for(password), false, join_prologue(request.application, request.instance), &host,
                          nullptr, password.get());
    if (!handshake->read_message(request.message, {})) {
        return answer;
    }
    if (ephemeral != nullptr) {
        // Set before write_message, which puts the host's ephemeral key into the reply.
        handshake->set_ephemeral(*ephemeral);
    }
    if (!handshake->write_message({}, answer.reply.message)) {
        return answer;
    }
    auto keys = net::make_shared_guarded<net::SessionKeys>();
    handshake->split(*keys);
    answer.keys = std::move(keys);
    return answer;
}

}  // namespace platform::dplay
