// Either end of a sealed session, written from docs/protocol.md for the
// tests, hostile peers and benchmarks that speak the protocol over plain
// sockets: a joining side made from the host's discovery answer, and a host
// for stand-ins that answer the real client. Each seals what it sends and
// opens what it receives, frame by frame, in order.
#pragma once

#include "dplay/machines/session_keys.h"
#include "net/frame_seal.h"
#include "net/wire.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace sealed {

namespace wire = platform::net::wire;
using platform::dplay::KeyPair;
using platform::dplay::PasswordKey;
using platform::net::FrameOpener;
using platform::net::FrameSealer;
using platform::net::SessionKeys;

inline std::vector<std::byte> bytes_of(const wire::Frame& frame) { return {frame.view().begin(), frame.view().end()}; }

// What both ends share: a sealer for what goes, an opener for what comes.
class Ends {
public:
    explicit Ends(const SessionKeys& keys) : keys_(keys), sealer_(keys.send), opener_(keys.receive) {}

    // `plain` is a frame of a sealed type as wire.h makes it.
    std::vector<std::byte> seal(const wire::Frame& plain)
    {
        std::vector<std::byte> out(FrameSealer::sealed_size(plain));
        sealer_.seal(plain, out);
        return out;
    }

    // One whole sealed frame, header included, as the other end's next: its
    // plain body, or nothing when it does not open.
    std::optional<std::vector<std::byte>> open(std::span<const std::byte> frame)
    {
        if (frame.size() < wire::frame_header_size + wire::seal_tag_size) {
            return std::nullopt;
        }
        std::vector<std::byte> plain(frame.size() - wire::frame_header_size - wire::seal_tag_size);
        if (!opener_.open(frame.first(wire::frame_header_size), frame.subspan(wire::frame_header_size), plain)) {
            return std::nullopt;
        }
        opener_.taken();
        return plain;
    }

    const SessionKeys& keys() const { return keys_; }

private:
    SessionKeys keys_;
    FrameSealer sealer_;
    FrameOpener opener_;
};

// One connection's joining side.
class Joiner : public Ends {
public:
    // From the host's answer; none when its key is no usable point. The
    // request names `instance` (all zero: any).
    static std::optional<Joiner> make(const wire::EnumResponse& answer, const wire::Guid& application,
                                      const wire::Guid& instance = {}, const PasswordKey& password = {})
    {
        const KeyPair own = platform::dplay::make_key_pair();
        auto keys = platform::dplay::joining_keys(own, answer.host_key, answer.instance, password);
        if (!keys) {
            return std::nullopt;
        }
        wire::ConnectRequest request{application, instance, own.public_key, {}};
        request.proof = platform::dplay::join_proof(keys->send, request, answer.host_key);
        return Joiner(*keys, request);
    }

    const wire::ConnectRequest& request() const { return request_; }
    std::vector<std::byte> request_bytes() const { return bytes_of(wire::make_frame(request_)); }

private:
    Joiner(const SessionKeys& keys, const wire::ConnectRequest& request) : Ends(keys), request_(request) {}
    wire::ConnectRequest request_;
};

// A host's keys, for a stand-in host: what its answers carry, and each
// joining side's ends once its proof holds.
class Hoster {
public:
    explicit Hoster(const wire::Guid& instance, PasswordKey password = {})
        : keys_(platform::dplay::make_key_pair()), instance_(instance), password_(std::move(password))
    {
    }

    const wire::PublicKey& key() const { return keys_.public_key; }

    std::optional<Ends> admit(const wire::ConnectRequest& request) const
    {
        auto keys = platform::dplay::hosting_keys(keys_, request.client_key, instance_, password_);
        if (!keys || !platform::dplay::proof_holds(keys->receive, request, keys_.public_key)) {
            return std::nullopt;
        }
        return Ends(*keys);
    }

private:
    KeyPair keys_;
    wire::Guid instance_;
    PasswordKey password_;
};

// Asks the host at 127.0.0.1:`port` once, over a socket of its own, and
// waits up to `wait` for its answer.
inline std::optional<wire::EnumResponse> ask_host(std::uint16_t port, const wire::Guid& application,
                                                  std::chrono::milliseconds wait = std::chrono::seconds(2))
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::random_device random;
    const std::uint64_t nonce = (std::uint64_t{random()} << 32) | random();
    std::vector<std::byte> query(wire::enum_query_size);
    wire::encode(wire::EnumQuery{nonce, application}, query);
    std::optional<wire::EnumResponse> answer;
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(query.size())) {
        std::vector<std::byte> in(wire::enum_query_size);
        for (int i = 0; i < 8 && !answer; ++i) {
            const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            if (n <= 0) {
                break;
            }
            const wire::DecodedDatagram d = wire::decode_datagram(std::span(in.data(), static_cast<std::size_t>(n)));
            if (d.check == wire::Check::ok && d.type == wire::DatagramType::enum_response && d.response.nonce == nonce) {
                answer = d.response;
            }
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace sealed
