// The least a broadcast host can do for the same sealed receivers as ours:
// accept a connection, answer its join with the handshake of
// docs/protocol.md (Noise NK: three X25519 operations, the hashes and key
// derivations, the confirm opened and the accept sealed), then on command
// seal one data frame to each connection under its own key and write it
// with plain send(), from as many threads as our network pool has. Nothing
// else: no session, no timers, no reading after the confirm, no wiping or
// guarding of keys. The handshake is written here on libsodium alone, so a
// ratio of ours to this is our cost on top of the cryptography itself.
//
//   bench_floor <port>
//
// The commands and output of `bench_host ours`: "hosting <port> key <hex>"
// at the start, the key being the one a discovery answer would carry;
// bcast <count> <interval-ms> prints "sent <seq> <ns>" with the time taken
// just before each broadcast, then "bcast done"; "players" prints the
// connections greeted; quit.
#include "bench_support.h"
#include "wire/wire.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>

namespace {

namespace wire = platform::net::wire;

using Bytes = std::span<const unsigned char>;
using Hash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;
using Key = std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_KEYBYTES>;
using Point = std::array<unsigned char, crypto_scalarmult_BYTES>;

constexpr std::string_view protocolName = "Noise_NK_25519_ChaChaPoly_BLAKE2b";
constexpr std::string_view joinLabel = "dp8chat join v3";
constexpr std::size_t tag = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t requestSize = wire::frame_header_size + 32 + wire::handshake_message_size;
constexpr std::size_t confirmSize = wire::frame_header_size + tag;

struct Peer {
    int fd = -1;
    Key send{};
    std::uint64_t next = 0;
};

std::mutex lock;
std::vector<std::unique_ptr<Peer>> greeted;
Point hostPublic;
Point hostSecret;

void Report(const std::string& line)
{
    const std::string text = line + "\n";
    if (write(STDOUT_FILENO, text.data(), text.size()) < 0) {
        std::_Exit(1);
    }
}

void Nonce(std::uint64_t n, unsigned char (&out)[crypto_aead_chacha20poly1305_ietf_NPUBBYTES])
{
    std::memset(out, 0, sizeof out);
    for (int i = 0; i < 8; ++i) {
        out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
    }
}

void HashOf(std::initializer_list<Bytes> parts, Hash& out)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, out.size());
    for (const Bytes& part : parts) {
        crypto_generichash_update(&state, part.data(), part.size());
    }
    crypto_generichash_final(&state, out.data(), out.size());
}

void Hmac(const Hash& key, std::initializer_list<Bytes> data, Hash& out)
{
    std::array<unsigned char, 128> ipad{};
    std::array<unsigned char, 128> opad{};
    for (std::size_t i = 0; i < ipad.size(); ++i) {
        const unsigned char k = i < key.size() ? key[i] : 0;
        ipad[i] = k ^ 0x36;
        opad[i] = k ^ 0x5c;
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, out.size());
    crypto_generichash_update(&state, ipad.data(), ipad.size());
    for (const Bytes& part : data) {
        crypto_generichash_update(&state, part.data(), part.size());
    }
    Hash inner;
    crypto_generichash_final(&state, inner.data(), inner.size());
    HashOf({opad, inner}, out);
}

// HKDF with two outputs, as the framework has it.
void Hkdf(const Hash& chainingKey, Bytes material, Hash& first, Hash& second)
{
    Hash temp;
    Hmac(chainingKey, {material}, temp);
    const unsigned char one = 1;
    const unsigned char two = 2;
    Hmac(temp, {Bytes(&one, 1)}, first);
    Hmac(temp, {first, Bytes(&two, 1)}, second);
}

// The responder's half of NK: message 1 read, message 2 written into
// `reply`, and the split's two keys. False where the first message does not
// open or an exchange gives all zeros.
bool Answer(const unsigned char* request, unsigned char* reply, Key& receive, Key& send)
{
    Hash h{};
    std::memcpy(h.data(), protocolName.data(), protocolName.size());
    Hash ck = h;
    unsigned char prologue[joinLabel.size() + 32];
    std::memcpy(prologue, joinLabel.data(), joinLabel.size());
    std::memcpy(prologue + joinLabel.size(), request + wire::frame_header_size, 32);
    const auto mixHash = [&](Bytes data) { HashOf({h, data}, h); };
    Key k{};
    const auto mixKey = [&](const Point& dh) {
        Hash temp;
        Hkdf(ck, dh, ck, temp);
        std::memcpy(k.data(), temp.data(), k.size());
    };
    mixHash(prologue);
    mixHash(hostPublic);
    const unsigned char* message = request + wire::frame_header_size + 32;
    Point re;
    std::memcpy(re.data(), message, re.size());
    mixHash(re);
    Point dh;
    if (crypto_scalarmult(dh.data(), hostSecret.data(), re.data()) != 0) {
        return false;
    }
    mixKey(dh);
    unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    Nonce(0, nonce);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(nullptr, nullptr, nullptr, message + 32, tag, h.data(), h.size(),
                                                  nonce, k.data()) != 0) {
        return false;
    }
    mixHash(Bytes(message + 32, tag));

    Point eSecret;
    Point ePublic;
    randombytes_buf(eSecret.data(), eSecret.size());
    crypto_scalarmult_base(ePublic.data(), eSecret.data());
    mixHash(ePublic);
    if (crypto_scalarmult(dh.data(), eSecret.data(), re.data()) != 0) {
        return false;
    }
    mixKey(dh);
    const wire::Frame header = wire::make_frame(wire::ConnectReply{});
    std::memcpy(reply, header.bytes.get(), wire::frame_header_size);
    unsigned char* body = reply + wire::frame_header_size;
    std::memcpy(body, ePublic.data(), ePublic.size());
    crypto_aead_chacha20poly1305_ietf_encrypt(body + 32, nullptr, nullptr, 0, h.data(), h.size(), nullptr, nonce,
                                              k.data());
    Hash first;
    Hash second;
    Hkdf(ck, {}, first, second);
    std::memcpy(receive.data(), first.data(), receive.size());
    std::memcpy(send.data(), second.data(), send.size());
    return true;
}

// A plain frame of a sealed type, sealed as the peer's next under `peer`'s
// key: the header as it travels (its size counting the tag) is the
// associated data. `out` holds plain.size + tag bytes.
void Seal(Peer& peer, const wire::Frame& plain, unsigned char* out)
{
    const std::size_t body = plain.size - wire::frame_header_size;
    std::memcpy(out, plain.bytes.get(), wire::frame_header_size);
    const auto sealed = static_cast<std::uint32_t>(body + tag);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<unsigned char>(sealed >> (8 * i));
    }
    unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    Nonce(peer.next++, nonce);
    crypto_aead_chacha20poly1305_ietf_encrypt(
        out + wire::frame_header_size, nullptr, reinterpret_cast<const unsigned char*>(plain.bytes.get()) + wire::frame_header_size,
        body, out, wire::frame_header_size, nullptr, nonce, peer.send.data());
}

void AcceptAndGreet(int listener)
{
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char request[requestSize];
        unsigned char reply[wire::frame_header_size + wire::handshake_message_size];
        unsigned char confirm[confirmSize];
        auto peer = std::make_unique<Peer>();
        peer->fd = fd;
        Key receive;
        unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
        Nonce(0, nonce);
        if (recv(fd, request, sizeof request, MSG_WAITALL) != static_cast<ssize_t>(sizeof request) ||
            !Answer(request, reply, receive, peer->send) ||
            send(fd, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply) ||
            recv(fd, confirm, sizeof confirm, MSG_WAITALL) != static_cast<ssize_t>(sizeof confirm) ||
            crypto_aead_chacha20poly1305_ietf_decrypt(nullptr, nullptr, nullptr, confirm + wire::frame_header_size,
                                                      tag, confirm, wire::frame_header_size, nonce,
                                                      receive.data()) != 0) {
            close(fd);
            continue;
        }
        std::lock_guard hold(lock);
        // Player ids as a host hands them out: the host is 1.
        const auto id = static_cast<std::uint32_t>(greeted.size() + 2);
        const wire::Frame plain = wire::make_frame(wire::ConnectAccept{id, 1, wire::Guid{}});
        std::vector<unsigned char> accept(plain.size + tag);
        Seal(*peer, plain, accept.data());
        if (send(fd, accept.data(), accept.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(accept.size())) {
            greeted.push_back(std::move(peer));
        } else {
            close(fd);
        }
    }
}

std::string Hex(const Point& key)
{
    std::string out;
    for (unsigned char b : key) {
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 15];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_floor <port>\n");
        return 2;
    }
    if (sodium_init() < 0) {
        return 1;
    }
    randombytes_buf(hostSecret.data(), hostSecret.size());
    crypto_scalarmult_base(hostPublic.data(), hostSecret.data());
    // Sized as our pool is: one per CPU this process may use, 2 to 8.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const unsigned usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                                ? static_cast<unsigned>(CPU_COUNT(&cpus))
                                : std::thread::hardware_concurrency();
    const unsigned threads = std::clamp(usable, 2u, 8u);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    // Every address, as our host listens: the scale runs join from other
    // namespaces.
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, SOMAXCONN) != 0) {
        Report("failed bind");
        return 1;
    }
    for (unsigned t = 0; t < threads; ++t) {
        std::thread(AcceptAndGreet, listener).detach();
    }

    // The calling thread writes its share while the others write theirs, as
    // our host's broadcast does; it waits for all of them.
    std::condition_variable wake;
    std::condition_variable finished;
    std::uint64_t round = 0;
    unsigned busy = 0;
    wire::Frame frame;
    std::vector<Peer*> targets;
    auto writeShare = [&](unsigned share) {
        std::vector<unsigned char> sealed(frame.size + tag);
        for (std::size_t i = share; i < targets.size(); i += threads) {
            Seal(*targets[i], frame, sealed.data());
            send(targets[i]->fd, sealed.data(), sealed.size(), MSG_NOSIGNAL);
        }
    };
    for (unsigned t = 1; t < threads; ++t) {
        std::thread([&, t] {
            std::uint64_t seen = 0;
            for (;;) {
                {
                    std::unique_lock hold(lock);
                    wake.wait(hold, [&] { return round != seen; });
                    seen = round;
                }
                writeShare(t);
                std::lock_guard hold(lock);
                if (--busy == 0) {
                    finished.notify_one();
                }
            }
        }).detach();
    }
    Report("hosting " + std::string(argv[1]) + " key " + Hex(hostPublic));

    bench::RunHostCommands(
        [&](int, std::span<const std::byte> word) {
            const std::span<const std::byte> piece[] = {word};
            frame = wire::make_data_frame(piece);
            {
                std::lock_guard hold(lock);
                // Peers are only ever added, so a copy of the same size is
                // still current.
                if (targets.size() != greeted.size()) {
                    targets.clear();
                    for (const auto& p : greeted) {
                        targets.push_back(p.get());
                    }
                }
                busy = threads - 1;
                ++round;
            }
            wake.notify_all();
            writeShare(0);
            std::unique_lock hold(lock);
            finished.wait(hold, [&] { return busy == 0; });
            return true;
        },
        [&] {
            std::lock_guard hold(lock);
            return greeted.size();
        },
        Report);
    // The pool threads wait for ever; nothing of theirs needs tearing down.
    std::_Exit(0);
}
