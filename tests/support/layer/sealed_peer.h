// Either end of a sealed session, for the tests, hostile peers and
// benchmarks that speak the protocol over plain sockets: a joining side
// made from the host's discovery answer, and a host for stand-ins that
// answer the real client. Each seals what it sends and opens what it
// receives, frame by frame, in order, once the handshake has given the keys.
#pragma once

#include "dplay/machines/session_keys.h"
#include "wire/frame_seal.h"
#include "wire/wire.h"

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

inline constexpr std::size_t reply_frame_size =
    wire::frame_header_size + wire::handshake_message_size;
inline constexpr std::size_t confirm_frame_size = wire::frame_header_size + wire::seal_tag_size;

// One connection's joining side: its request, then, from the host's reply,
// its ends and the confirmation that the host takes the join on.
class Joiner {
public:
    // From the host's answer; none when its key is no usable point. The
    // request names `instance` (all zero: any).
    static std::optional<Joiner> make(const wire::EnumResponse& answer, const wire::Guid& application,
                                      const wire::Guid& instance = {}, const PasswordKey& password = {})
    {
        auto start = platform::dplay::begin_join(answer.host_key, application, instance, password);
        if (!start.handshake) {
            return std::nullopt;
        }
        return Joiner(std::move(start));
    }

    const wire::ConnectRequest& request() const { return request_; }
    std::vector<std::byte> request_bytes() const { return bytes_of(wire::make_frame(request_)); }

    // The host's whole reply frame: the confirmation to send, sealed, or
    // nothing when it is no reply or does not open.
    std::optional<std::vector<std::byte>> confirm(std::span<const std::byte> reply)
    {
        wire::FrameHeader header;
        wire::ConnectReply decoded;
        if (!handshake_ || reply.size() != reply_frame_size ||
            wire::check_frame_header(reply, header) != wire::Check::ok ||
            header.type != wire::FrameType::connect_reply ||
            wire::decode(reply.subspan(wire::frame_header_size), decoded) != wire::Check::ok) {
            return std::nullopt;
        }
        auto keys = platform::dplay::finish_join(*handshake_, decoded);
        hash_ = handshake_->handshake_hash();
        handshake_.reset();
        if (!keys) {
            return std::nullopt;
        }
        ends_.emplace(*keys);
        return ends_->seal(wire::make_confirm_frame());
    }

    // Once confirmed.
    Ends& ends() { return ends_.value(); }
    std::vector<std::byte> seal(const wire::Frame& plain) { return ends_.value().seal(plain); }
    std::optional<std::vector<std::byte>> open(std::span<const std::byte> frame) { return ends_.value().open(frame); }
    const SessionKeys& keys() const { return ends_.value().keys(); }
    // The hash of the whole handshake, which both sides hold at its end.
    const platform::dplay::noise::Hash& handshake_hash() const { return hash_; }

private:
    explicit Joiner(platform::dplay::JoinStart start)
        : handshake_(std::move(start.handshake)), request_(start.request)
    {
    }
    std::shared_ptr<platform::dplay::noise::HandshakeState> handshake_;
    wire::ConnectRequest request_;
    std::optional<Ends> ends_;
    platform::dplay::noise::Hash hash_{};
};

// Over a connected, blocking socket: the request, the host's reply, the
// confirmation. False when any of them fails; the join's answer is the
// caller's to read.
inline bool join_over(int fd, Joiner& joiner)
{
    const auto request = joiner.request_bytes();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::vector<std::byte> reply(reply_frame_size);
    if (::recv(fd, reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size())) {
        return false;
    }
    const auto confirmation = joiner.confirm(reply);
    return confirmation && ::send(fd, confirmation->data(), confirmation->size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(confirmation->size());
}

// A host's keys, for a stand-in host: what its answers carry, and for each
// request its reply and its ends.
class Hoster {
public:
    explicit Hoster(const wire::Guid& instance, PasswordKey password = {})
        : keys_(platform::dplay::make_host_key_pair()), instance_(instance), password_(std::move(password))
    {
    }

    const wire::PublicKey& key() const { return keys_->public_key; }
    const wire::Guid& instance() const { return instance_; }

    struct Answer {
        std::vector<std::byte> reply;  // the whole frame
        Ends ends;
    };
    std::optional<Answer> answer(const wire::ConnectRequest& request) const
    {
        auto answered = platform::dplay::answer_join(*keys_, password_, request, nullptr);
        if (!answered.keys) {
            return std::nullopt;
        }
        return Answer{bytes_of(wire::make_frame(answered.reply)), Ends(*answered.keys)};
    }

private:
    std::shared_ptr<const KeyPair> keys_;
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
