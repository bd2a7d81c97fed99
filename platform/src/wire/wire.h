// The wire format, defined once: discovery datagrams over UDP and session
// frames over TCP. docs/protocol.md describes the same bytes for readers.
//
// Every inbound datagram and frame is checked in one fixed order: magic and
// version, type, size for that type, then (by the session logic) session
// identity and state. Lengths are checked before anything is allocated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::net::wire {

// 3: a join is a Noise handshake (NK, or NKpsk0 with a password) with a
// fresh key from each side, confirmed by the joining side before the host
// takes it; every frame after it is a Noise transport message.
inline constexpr std::uint8_t protocol_version = 3;

// An X25519 public key as it travels, and the authentication tag that every
// sealed body ends with (ChaCha20-Poly1305).
inline constexpr std::size_t public_key_size = 32;
using PublicKey = std::array<std::byte, public_key_size>;
inline constexpr std::size_t seal_tag_size = 16;
using SealTag = std::array<std::byte, seal_tag_size>;
// Each handshake message: an ephemeral public key, then the tag of its
// encrypted empty payload.
inline constexpr std::size_t handshake_message_size = public_key_size + seal_tag_size;
using HandshakeMessage = std::array<std::byte, handshake_message_size>;

// An application or session instance id as it travels: sixteen bytes, its
// fields in the order they are sent. The transport's own type, so that it
// needs none of the API's headers; the session layer converts at its edge.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    bool operator==(const Guid&) const = default;
};
static_assert(sizeof(Guid) == 16);

// The sixteen bytes of `g` as they travel.
std::array<std::byte, 16> guid_bytes(const Guid& g);

// The first check an inbound datagram or frame failed, in the order they
// are made; ok when it passed them all.
enum class Check {
    ok,
    bad_magic,
    bad_version,
    bad_type,
    bad_size,
    bad_content,
};

// Discovery datagrams.

inline constexpr std::uint32_t datagram_magic = 0x43385044;  // "DP8C"
inline constexpr std::size_t datagram_header_size = 8;

enum class DatagramType : std::uint8_t {
    enum_query = 1,
    enum_response = 2,
    enum_retry = 3,
};

// A query is padded to this exact size so that no answer is ever larger than
// the query that asked for it: discovery cannot amplify traffic.
inline constexpr std::size_t enum_query_size = 640;
inline constexpr std::size_t max_session_name_units = 255;
// The name's length is the fixed part's last field.
inline constexpr std::size_t enum_response_fixed_size =
    datagram_header_size + 8 + 16 + 16 + 4 + 4 + 4 + 2 + public_key_size + 2;
static_assert(enum_response_fixed_size + 2 * max_session_name_units <= enum_query_size);

// What a busy host hands a querying address to prove, by sending it back,
// that it receives what is sent to it: a forged source never sees it.
inline constexpr std::size_t cookie_size = 16;
using Cookie = std::array<std::byte, cookie_size>;

// Flags of a query, in its header's last two bytes: it carries the cookie
// of a retry, right after its application GUID.
inline constexpr std::uint16_t query_has_cookie = 0x0001;

struct EnumQuery {
    std::uint64_t nonce = 0;
    Guid application{};
    std::optional<Cookie> cookie{};
};

// A busy host's reply to a query without a good cookie: ask again with this
// one. Far smaller than the query, so it cannot amplify either.
struct EnumRetry {
    std::uint64_t nonce = 0;  // echoes the query's
    Cookie cookie{};
};
inline constexpr std::size_t enum_retry_size = datagram_header_size + 8 + cookie_size;

// Flags of an answer, in its header's last two bytes (zero in a query).
// alone_here: no other port of the host port range is held on the host's
// machine at the address asked, so no other host can answer from there.
inline constexpr std::uint16_t answer_alone_here = 0x0001;
inline constexpr std::uint16_t answer_known_flags = answer_alone_here;

struct EnumResponse {
    std::uint64_t nonce = 0;  // echoes the query's
    Guid instance{};
    Guid application{};
    std::uint32_t session_flags = 0;
    std::uint32_t max_players = 0;
    std::uint32_t current_players = 0;
    std::uint16_t session_port = 0;
    std::u16string session_name;
    bool alone_here = false;
    // What a joining client derives the session's keys with: only the
    // process that sent this answer can read what it sends.
    PublicKey host_key{};
};


struct DecodedDatagram {
    Check check = Check::bad_size;
    DatagramType type{};
    EnumQuery query;
    EnumResponse response;
    EnumRetry retry;
};

DecodedDatagram decode_datagram(std::span<const std::byte> datagram);

// Each returns the bytes written, or 0 when `out` is too small or the
// content cannot be sent (a session name over the bound).
std::size_t encode(const EnumQuery& query, std::span<std::byte> out);
std::size_t encode(const EnumResponse& response, std::span<std::byte> out);
std::size_t encode(const EnumRetry& retry, std::span<std::byte> out);

// Session frames.

inline constexpr std::uint16_t frame_magic = 0x3844;  // "D8"
inline constexpr std::size_t frame_header_size = 8;
inline constexpr std::size_t max_data_size = 64 * 1024;

enum class FrameType : std::uint8_t {
    connect_request = 1,
    connect_accept = 2,
    connect_reject = 3,
    data = 4,
    keepalive = 5,
    disconnect = 6,
    connect_reply = 7,
    connect_confirm = 8,
};

struct FrameHeader {
    FrameType type{};
    std::uint32_t body_size = 0;
};

// The body sizes a frame type allows, min to max; a type that does not exist
// allows none.
struct BodySizes {
    std::uint32_t min = 1;
    std::uint32_t max = 0;

    bool known() const { return min <= max; }
    bool allows(std::uint32_t size) const { return min <= size && size <= max; }
};

// From the codec's table, the one place where body sizes are written down:
// as they travel, a sealed body with its tag.
BodySizes body_sizes(FrameType type);

// Every frame but the handshake's two messages and a refusal is sealed:
// sent only once the connection has its keys, and opened before anyone
// reads it.
constexpr bool sealed(FrameType type)
{
    return type != FrameType::connect_request && type != FrameType::connect_reply &&
           type != FrameType::connect_reject;
}

// Checks as much of a header as `bytes` holds (the first eight bytes are
// used), so garbage is refused at its first bytes instead of after a whole
// header has trickled in. `header` is filled once all eight bytes are there.
Check check_frame_header(std::span<const std::byte> bytes, FrameHeader& header);
// The eight bytes of `header` as they travel.
void write_frame_header(const FrameHeader& header, std::span<std::byte, frame_header_size> out);

// In the clear, so the host checks them cheaply; the handshake binds them.
struct ConnectRequest {
    Guid application{};
    Guid instance{};  // all zero: any instance at that address
    HandshakeMessage message{};  // the handshake's first
};

struct ConnectReply {
    HandshakeMessage message{};  // the handshake's second
};

struct ConnectAccept {
    std::uint32_t player_id = 0;       // the joining client's
    std::uint32_t host_player_id = 0;  // the sender of the host's messages
    Guid instance{};
};

// Result and reason codes travel as signed 32-bit values, negative for a
// failure.
struct ConnectReject {
    std::int32_t result = 0;
};

struct Disconnect {
    std::int32_t reason = 0;
};

Check decode(std::span<const std::byte> body, ConnectRequest& out);
Check decode(std::span<const std::byte> body, ConnectReply& out);
Check decode(std::span<const std::byte> body, ConnectAccept& out);
Check decode(std::span<const std::byte> body, ConnectReject& out);
Check decode(std::span<const std::byte> body, Disconnect& out);

// A complete frame, header included, shared by every connection it is queued
// on: a broadcast is encoded once. Made here, a sealed type's frame is still
// plain: its connection seals it (wire/frame_seal.h), which adds the tag.
struct Frame {
    std::shared_ptr<const std::byte[]> bytes;
    std::uint32_t size = 0;

    std::span<const std::byte> view() const { return {bytes.get(), size}; }
};

// The type of a frame made here.
inline FrameType frame_type(const Frame& frame) { return static_cast<FrameType>(frame.bytes[3]); }

Frame make_frame(const ConnectRequest& request);
Frame make_frame(const ConnectReply& reply);
// The joining side's first sealed frame: nothing but its tag.
Frame make_confirm_frame();
Frame make_frame(const ConnectAccept& accept);
Frame make_frame(const ConnectReject& reject);
Frame make_frame(const Disconnect& disconnect);
Frame make_keepalive_frame();
// The pieces are gathered into one data frame; their total must be 1 to
// max_data_size bytes.
Frame make_data_frame(std::span<const std::span<const std::byte>> pieces);

// What the front of a byte stream holds: its first frame, its header
// checked as far as its bytes go. Nothing is kept between calls: a
// connection takes only whole frames and leaves the rest where it is.
struct FrontFrame {
    Check check = Check::ok;  // the first header check that failed
    FrameHeader header{};     // once all eight bytes are there and passed
    // What the frame takes, header and body; the header's size until the
    // header is all there.
    std::size_t size = frame_header_size;
    bool whole = false;  // all `size` bytes are there
};
FrontFrame front_frame(std::span<const std::byte> bytes);

}  // namespace platform::net::wire
