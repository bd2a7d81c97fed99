/*
 * Converts discovery datagrams and session frames between structs and bytes. Datagrams go through
 * encode and decode_datagram, which handle header and content together. Frames are split:
 * front_frame and check_frame_header judge the header against the table of body sizes, and the
 * decode overloads read a body that has already been opened. The make functions allocate a frame
 * with its header written and fill in the plain body. Readers and writers of a layout must change
 * together, as must the size table.
 */
#include "wire/wire.h"

#include "wire/byte_io.h"

#include <cstring>

namespace platform::net::wire {
namespace {

// Writes 4 + 2 + 2 + 8 = 16 bytes, in the order get_guid reads them.
void put_guid(ByteWriter& w, const Guid& g)
{
    w.u32(g.data1);
    w.u16(g.data2);
    w.u16(g.data3);
    w.bytes(std::as_bytes(std::span(g.data4)));
}

Guid get_guid(ByteReader& r)
{
    Guid g;
    g.data1 = r.u32();
    g.data2 = r.u16();
    g.data3 = r.u16();
    const auto tail = r.bytes(8);
    // When the reader runs short, data4 stays zero; callers learn of it from r.ok(), not from the
    // returned value.
    if (tail.size() == 8) {
        std::memcpy(g.data4.data(), tail.data(), 8);
    }
    return g;
}

// The fields add up to 4 + 1 + 1 + 2 = 8 bytes, which is datagram_header_size.
void put_datagram_header(ByteWriter& w, DatagramType type, std::uint16_t flags = 0)
{
    w.u32(datagram_magic);
    w.u8(protocol_version);
    w.u8(static_cast<std::uint8_t>(type));
    w.u16(flags);
}

constexpr std::uint32_t guid_size = 16;

struct FrameCodec {
    FrameType type;
    BodySizes sizes;
};

// Two GUIDs and a 48-byte handshake message: 80 bytes.
constexpr std::uint32_t request_size = 16 + 16 + handshake_message_size;
constexpr std::uint32_t tag = seal_tag_size;

// As they travel: a sealed type's sizes include its tag.
constexpr FrameCodec frame_codecs[] = {
    {FrameType::connect_request, {request_size, request_size}},
    {FrameType::connect_accept, {4 + 4 + guid_size + tag, 4 + 4 + guid_size + tag}},
    {FrameType::connect_reject, {4, 4}},
    {FrameType::data, {1 + tag, max_data_size + tag}},
    {FrameType::keepalive, {tag, tag}},
    {FrameType::disconnect, {4 + tag, 4 + tag}},
    {FrameType::connect_reply, {handshake_message_size, handshake_message_size}},
    {FrameType::connect_confirm, {tag, tag}},
};

// The body a frame is made with, before its connection seals it.
constexpr std::uint32_t plain_size(FrameType type, std::uint32_t size) { return sealed(type) ? size - tag : size; }

// The body is left uninitialised, so the maker must write all of it before the frame is used. The
// header is written here with the plain size; sealing writes another with the tag counted.
Frame allocate_frame(FrameType type, std::size_t body_size)
{
    const std::size_t size = frame_header_size + body_size;
    auto bytes = std::make_shared_for_overwrite<std::byte[]>(size);
    write_frame_header({type, static_cast<std::uint32_t>(body_size)},
                       std::span<std::byte, frame_header_size>(bytes.get(), frame_header_size));
    return Frame{std::move(bytes), static_cast<std::uint32_t>(size)};
}

// A frame of a type whose body has one size.
Frame allocate_frame(FrameType type) { return allocate_frame(type, plain_size(type, body_sizes(type).max)); }

std::span<std::byte> body_of(Frame& frame)
{
    // The frame is still private to its maker here.
    return std::span(const_cast<std::byte*>(frame.bytes.get()) + frame_header_size, frame.size - frame_header_size);
}

}  // namespace

std::array<std::byte, 16> guid_bytes(const Guid& g)
{
    std::array<std::byte, 16> out{};
    ByteWriter w(out);
    put_guid(w, g);
    return out;
}

BodySizes body_sizes(FrameType type)
{
    for (const FrameCodec& codec : frame_codecs) {
        if (codec.type == type) {
            return codec.sizes;
        }
    }
    // The default has min 1 above max 0, so known() is false and no size is allowed.
    return {};
}

// Fields are filled as they are read, so a failed result may hold part of the content: look at
// `check` before anything else. Sizes are compared before the content is read, which lets the
// field reads go without tests of their own.
DecodedDatagram decode_datagram(std::span<const std::byte> datagram)
{
    DecodedDatagram d;
    ByteReader r(datagram);
    const std::uint32_t magic = r.u32();
    const std::uint8_t version = r.u8();
    const std::uint8_t type = r.u8();
    // Reserved in a query, an answer's flags.
    const std::uint16_t flags = r.u16();
    // Stays zero for a retry, so a retry with any flag set ends as bad_content.
    std::uint16_t allowed_flags = 0;
    // A datagram too short for the header is reported as bad_magic too.
    if (!r.ok() || magic != datagram_magic) {
        d.check = Check::bad_magic;
        return d;
    }
    if (version != protocol_version) {
        d.check = Check::bad_version;
        return d;
    }
    // The enum has a fixed underlying type, so any byte can be cast to it; unknown values reach
    // the default case.
    d.type = static_cast<DatagramType>(type);
    switch (d.type) {
    case DatagramType::enum_query:
        // The exact size is required with or without a cookie. The header, nonce, GUID and cookie
        // take 48 bytes, and the other 592 are padding that is not examined.
        if (datagram.size() != enum_query_size) {
            d.check = Check::bad_size;
            return d;
        }
        allowed_flags = query_has_cookie;
        d.query.nonce = r.u64();
        d.query.application = get_guid(r);
        if ((flags & query_has_cookie) != 0) {
            Cookie cookie;
            for (std::byte& b : cookie) {
                b = std::byte{r.u8()};
            }
            d.query.cookie = cookie;
        }
        break;
    case DatagramType::enum_retry:
        if (datagram.size() != enum_retry_size) {
            d.check = Check::bad_size;
            return d;
        }
        d.retry.nonce = r.u64();
        for (std::byte& b : d.retry.cookie) {
            b = std::byte{r.u8()};
        }
        break;
    case DatagramType::enum_response: {
        if (datagram.size() < enum_response_fixed_size) {
            d.check = Check::bad_size;
            return d;
        }
        // A second reader looks ahead at the name's length, the last two bytes of the 96-byte
        // fixed part, so the total size can be settled before the name is allocated. A five-unit
        // name needs 96 + 10 = 106 bytes.
        ByteReader count_reader(datagram.subspan(enum_response_fixed_size - 2, 2));
        const std::size_t units = count_reader.u16();
        if (units > max_session_name_units || datagram.size() != enum_response_fixed_size + 2 * units) {
            d.check = Check::bad_size;
            return d;
        }
        EnumResponse& a = d.response;
        allowed_flags = answer_known_flags;
        a.alone_here = (flags & answer_alone_here) != 0;
        a.nonce = r.u64();
        a.instance = get_guid(r);
        a.application = get_guid(r);
        a.session_flags = r.u32();
        a.max_players = r.u32();
        a.current_players = r.u32();
        a.session_port = r.u16();
        for (std::byte& b : a.host_key) {
            b = std::byte{r.u8()};
        }
        // Read again only to move this reader on to the name's first unit.
        r.u16();  // the name's length, read above
        a.session_name.resize(units);
        for (char16_t& unit : a.session_name) {
            unit = r.u16();
            // A zero inside the name would cut it short for anyone treating it as a terminated
            // string.
            if (unit == 0) {
                d.check = Check::bad_content;
                return d;
            }
        }
        break;
    }
    default:
        d.check = Check::bad_type;
        return d;
    }
    // Flags outside the type's own set are refused: a query with 0x0003 leaves 0x0002 after
    // masking and is bad_content.
    d.check = (r.ok() && (flags & ~allowed_flags) == 0) ? Check::ok : Check::bad_content;
    return d;
}

std::size_t encode(const EnumQuery& query, std::span<std::byte> out)
{
    ByteWriter w(out);
    put_datagram_header(w, DatagramType::enum_query, query.cookie ? query_has_cookie : 0);
    w.u64(query.nonce);
    put_guid(w, query.application);
    if (query.cookie) {
        for (std::byte b : *query.cookie) {
            w.u8(static_cast<std::uint8_t>(b));
        }
    }
    // Pads to the exact size decode_datagram demands: after a query with a cookie, 640 - 48 = 592
    // zeros.
    w.zeros(enum_query_size - w.size());
    return w.ok() ? w.size() : 0;
}

std::size_t encode(const EnumRetry& retry, std::span<std::byte> out)
{
    ByteWriter w(out);
    put_datagram_header(w, DatagramType::enum_retry);
    w.u64(retry.nonce);
    for (std::byte b : retry.cookie) {
        w.u8(static_cast<std::uint8_t>(b));
    }
    return w.ok() ? w.size() : 0;
}

std::size_t encode(const EnumResponse& response, std::span<std::byte> out)
{
    // The same bound as in decode_datagram; it also keeps the length within the 16-bit field
    // written below.
    if (response.session_name.size() > max_session_name_units) {
        return 0;
    }
    ByteWriter w(out);
    put_datagram_header(w, DatagramType::enum_response, response.alone_here ? answer_alone_here : 0);
    w.u64(response.nonce);
    put_guid(w, response.instance);
    put_guid(w, response.application);
    w.u32(response.session_flags);
    w.u32(response.max_players);
    w.u32(response.current_players);
    w.u16(response.session_port);
    w.bytes(response.host_key);
    w.u16(static_cast<std::uint16_t>(response.session_name.size()));
    for (char16_t unit : response.session_name) {
        w.u16(unit);
    }
    return w.ok() ? w.size() : 0;
}

// With fewer than eight bytes, ok means only that nothing is wrong so far and `header` is
// untouched, so callers must check the length before using it.
Check check_frame_header(std::span<const std::byte> bytes, FrameHeader& header)
{
    const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // The magic travels low byte first: 0x44, then 0x38. Each byte is tested as soon as it is
    // there.
    if ((bytes.size() >= 1 && byte_at(0) != (frame_magic & 0xFF)) ||
        (bytes.size() >= 2 && byte_at(1) != (frame_magic >> 8))) {
        return Check::bad_magic;
    }
    if (bytes.size() >= 3 && byte_at(2) != protocol_version) {
        return Check::bad_version;
    }
    if (bytes.size() < 4) {
        return Check::ok;
    }
    const auto type = static_cast<FrameType>(byte_at(3));
    const BodySizes sizes = body_sizes(type);
    // The type is judged from the fourth byte, without waiting for the size field.
    if (!sizes.known()) {
        return Check::bad_type;
    }
    if (bytes.size() < frame_header_size) {
        return Check::ok;
    }
    ByteReader r(bytes.subspan(4, 4));
    const std::uint32_t body_size = r.u32();
    // Refusing the size here bounds what a receiver has to wait for: a keepalive announcing 40
    // bytes fails at once, since its only size is 16.
    if (!sizes.allows(body_size)) {
        return Check::bad_size;
    }
    header.type = type;
    header.body_size = body_size;
    return Check::ok;
}

FrontFrame front_frame(std::span<const std::byte> bytes)
{
    FrontFrame front;
    front.check = check_frame_header(bytes, front.header);
    // The length test is needed because ok is also returned for a partial header, whose body size
    // is not yet known. A header announcing 117 bytes gives a size of 125, and `whole` stays false
    // until that many are present.
    if (front.check == Check::ok && bytes.size() >= frame_header_size) {
        front.size = frame_header_size + front.header.body_size;
        front.whole = bytes.size() >= front.size;
    }
    return front;
}

// The type must stay at offset 3, where frame_type and check_frame_header read it. The span's
// fixed extent matches the 2 + 1 + 1 + 4 bytes written.
void write_frame_header(const FrameHeader& header, std::span<std::byte, frame_header_size> out)
{
    ByteWriter w(out);
    w.u16(frame_magic);
    w.u8(protocol_version);
    w.u8(static_cast<std::uint8_t>(header.type));
    w.u32(header.body_size);
}

Check decode(std::span<const std::byte> body, ConnectRequest& out)
{
    ByteReader r(body);
    out.application = get_guid(r);
    out.instance = get_guid(r);
    const auto message = r.bytes(handshake_message_size);
    if (!r.ok() || r.remaining() != 0) {
        return Check::bad_size;
    }
    // Copied only after the check, since a short body would not yield a full message. The GUIDs in
    // `out` may already have been overwritten when bad_size is returned.
    std::copy(message.begin(), message.end(), out.message.begin());
    return Check::ok;
}

Check decode(std::span<const std::byte> body, ConnectReply& out)
{
    ByteReader r(body);
    const auto message = r.bytes(handshake_message_size);
    if (!r.ok() || r.remaining() != 0) {
        return Check::bad_size;
    }
    std::copy(message.begin(), message.end(), out.message.begin());
    return Check::ok;
}

// Expects the body without its tag: 24 bytes of the 40 that travel. One still sealed would leave
// bytes over and be refused as bad_size.
Check decode(std::span<const std::byte> body, ConnectAccept& out)
{
    ByteReader r(body);
    out.player_id = r.u32();
    out.host_player_id = r.u32();
    out.instance = get_guid(r);
    if (!r.ok() || r.remaining() != 0) {
        return Check::bad_size;
    }
    // Player id 0 names the all-players group and is never a player.
    return (out.player_id != 0 && out.host_player_id != 0) ? Check::ok : Check::bad_content;
}

Check decode(std::span<const std::byte> body, ConnectReject& out)
{
    ByteReader r(body);
    // The bits are kept as they are and only the sign is read differently: 0xFFFFFFFF becomes -1.
    out.result = static_cast<std::int32_t>(r.u32());
    if (!r.ok() || r.remaining() != 0) {
        return Check::bad_size;
    }
    // A rejection that reads as success would let a failed join pass as one.
    return out.result < 0 ? Check::ok : Check::bad_content;
}

Check decode(std::span<const std::byte> body, Disconnect& out)
{
    ByteReader r(body);
    out.reason = static_cast<std::int32_t>(r.u32());
    // Unlike a rejection's result, the reason may have any value.
    return (r.ok() && r.remaining() == 0) ? Check::ok : Check::bad_size;
}

Frame make_frame(const ConnectRequest& request)
{
    Frame f = allocate_frame(FrameType::connect_request);
    // Two GUIDs and the message fill the 80 bytes exactly, so nothing uninitialised is sent.
    ByteWriter w(body_of(f));
    put_guid(w, request.application);
    put_guid(w, request.instance);
    w.bytes(request.message);
    return f;
}

Frame make_frame(const ConnectReply& reply)
{
    Frame f = allocate_frame(FrameType::connect_reply);
    ByteWriter w(body_of(f));
    w.bytes(reply.message);
    return f;
}

// The table's size is the tag alone, so the plain body is 16 - 16 = 0 bytes and there is nothing
// to fill in; the frame grows from 8 bytes to 24 when sealed.
Frame make_confirm_frame() { return allocate_frame(FrameType::connect_confirm); }

Frame make_frame(const ConnectAccept& accept)
{
    Frame f = allocate_frame(FrameType::connect_accept);
    ByteWriter w(body_of(f));
    w.u32(accept.player_id);
    w.u32(accept.host_player_id);
    put_guid(w, accept.instance);
    return f;
}

Frame make_frame(const ConnectReject& reject)
{
    Frame f = allocate_frame(FrameType::connect_reject);
    ByteWriter w(body_of(f));
    w.u32(static_cast<std::uint32_t>(reject.result));
    return f;
}

Frame make_frame(const Disconnect& disconnect)
{
    Frame f = allocate_frame(FrameType::disconnect);
    ByteWriter w(body_of(f));
    w.u32(static_cast<std::uint32_t>(disconnect.reason));
    return f;
}

Frame make_keepalive_frame() { return allocate_frame(FrameType::keepalive); }

// Sums the pieces first so that one allocation holds them all, then copies them in order. Pieces
// of 3, 0 and 5 bytes give a body of 8 and a frame of 16. The total is not checked here; keeping
// it in range is up to the caller.
Frame make_data_frame(std::span<const std::span<const std::byte>> pieces)
{
    std::size_t total = 0;
    for (const auto& piece : pieces) {
        total += piece.size();
    }
    Frame f = allocate_frame(FrameType::data, total);
    std::byte* at = body_of(f).data();
    for (const auto& piece : pieces) {
        // An empty span may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!piece.empty()) {
            std::memcpy(at, piece.data(), piece.size());
            at += piece.size();
        }
    }
    return f;
}

}  // namespace platform::net::wire
