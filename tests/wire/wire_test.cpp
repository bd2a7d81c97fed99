// The wire format: what is written reads back the same, and what is not a
// valid datagram or frame is refused by the first check it fails. Frames are
// fed as they travel: a sealed type's body sealed, its size counting the tag.
#include "wire/frame_seal.h"
#include "wire/wire.h"
#include "arriving_frames.h"

#include <dplay8.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

namespace platform::net::wire {
namespace {

// No byte value repeats within either id, so a swapped byte order or a shifted field cannot
// compare equal by chance.
constexpr Guid App = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
constexpr Guid Instance = {0xA1A2A3A4, 0xB1B2, 0xC1C2, {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8}};

std::vector<std::byte> Encoded(const EnumQuery& q)
{
    // The buffer starts at full query size and is cut to the count encode returns; an encode that
    // refuses with 0 gives an empty vector.
    std::vector<std::byte> out(enum_query_size);
    out.resize(encode(q, out));
    return out;
}

std::vector<std::byte> Encoded(const EnumResponse& r)
{
    // A query's size is room enough for an answer too, because the longest answer allowed is no
    // larger than a query; TheLargestAnswerIsSmallerThanAnyQuery holds that rule.
    std::vector<std::byte> out(enum_query_size);
    out.resize(encode(r, out));
    return out;
}

std::vector<std::byte> Encoded(const EnumRetry& r)
{
    std::vector<std::byte> out(enum_query_size);
    out.resize(encode(r, out));
    return out;
}

// Bytes counting up from `first`, so that a field moved or cut shows.
template <std::size_t N>
std::array<std::byte, N> Counting(unsigned first)
{
    std::array<std::byte, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        // The conversion keeps the low eight bits, so a long run would wrap past 0xFF. A 48-byte
        // handshake message counted from 0x90 ends at 0xBF.
        out[i] = std::byte(first + i);
    }
    return out;
}

Cookie SomeCookie() { return Counting<cookie_size>(0xC0); }

// Frames as a connection sends them: those of a sealed type sealed under
// one key, in order.
class Sender {
public:
    // Sealed frames must be passed in the order they will be opened, since an opener accepts only
    // the next frame in sequence. Plain types are copied out unchanged and do not touch the
    // sealer.
    std::vector<std::byte> travelling(const Frame& frame)
    {
        if (!sealed(frame_type(frame))) {
            return {frame.view().begin(), frame.view().end()};
        }
        std::vector<std::byte> out(FrameSealer::sealed_size(frame));
        sealer_.seal(frame, out);
        return out;
    }

    // Declared before sealer_, which is initialised from it: members are built in declaration
    // order. It is public so that a test can make the matching FrameOpener.
    SessionKey key{Counting<session_key_size>(0x30)};

private:
    FrameSealer sealer_{key};
};

TEST(Wire, DatagramsRoundTripWithFieldsLittleEndian)
{
    const auto query = Encoded(EnumQuery{0x1122334455667788ull, App});
    ASSERT_EQ(query.size(), enum_query_size);
    // Magic "DP8C", version, type, reserved; then the nonce, low byte first.
    const unsigned char head[] = {'D', 'P', '8', 'C', 3, 1, 0, 0, 0x88, 0x77};
    EXPECT_EQ(std::memcmp(query.data(), head, sizeof head), 0);
    const DecodedDatagram q = decode_datagram(query);
    ASSERT_EQ(q.check, Check::ok);
    EXPECT_EQ(q.type, DatagramType::enum_query);
    EXPECT_EQ(q.query.nonce, 0x1122334455667788ull);
    EXPECT_TRUE(q.query.application == App);

    // The name's first unit, 0x6C34, has two different non-zero bytes, so a lost or swapped high
    // byte shows. Its five units add ten bytes to the fixed part.
    EnumResponse r{7, Instance, App, 1, 8, 3, 2305, u"\u6C34chat"};
    r.host_key = Counting<public_key_size>(0x40);
    const auto response = Encoded(r);
    ASSERT_EQ(response.size(), enum_response_fixed_size + 2 * r.session_name.size());
    // The host's key sits right before the name's length.
    EXPECT_TRUE(std::equal(r.host_key.begin(), r.host_key.end(),
                           response.begin() + enum_response_fixed_size - 2 - public_key_size));
    const DecodedDatagram a = decode_datagram(response);
    ASSERT_EQ(a.check, Check::ok);
    EXPECT_EQ(a.response.nonce, 7u);
    EXPECT_TRUE(a.response.instance == Instance);
    EXPECT_EQ(a.response.max_players, 8u);
    EXPECT_EQ(a.response.current_players, 3u);
    EXPECT_EQ(a.response.session_port, 2305);
    EXPECT_EQ(a.response.session_name, r.session_name);
    EXPECT_EQ(a.response.host_key, r.host_key);
    EXPECT_FALSE(a.response.alone_here);

    r.alone_here = true;
    const auto alone = Encoded(r);
    // Byte 6 is the low byte of the flags, after four of magic, one of version and one of type.
    // Here its lowest bit marks alone_here; in a query the same bit says that a cookie is present.
    EXPECT_EQ(alone[6], std::byte{1});
    EXPECT_TRUE(decode_datagram(alone).response.alone_here);

    // A busy host's retry, and the query that brings its cookie back: the
    // cookie right after the application, the query's flag set.
    const auto retry = Encoded(EnumRetry{0x1122334455667788ull, SomeCookie()});
    ASSERT_EQ(retry.size(), enum_retry_size);
    EXPECT_LT(retry.size(), enum_query_size);
    const DecodedDatagram t = decode_datagram(retry);
    ASSERT_EQ(t.check, Check::ok);
    EXPECT_EQ(t.type, DatagramType::enum_retry);
    EXPECT_EQ(t.retry.nonce, 0x1122334455667788ull);
    EXPECT_EQ(t.retry.cookie, SomeCookie());
    // The cookie fits inside the query's fixed size, so a query that carries one is no longer than
    // a query without.
    const auto again = Encoded(EnumQuery{9, App, SomeCookie()});
    ASSERT_EQ(again.size(), enum_query_size);
    EXPECT_EQ(again[6], std::byte{1});
    // Offset 32 is the 8-byte head, the 8-byte nonce and the 16-byte application id; 0xC0 is the
    // first byte of SomeCookie.
    EXPECT_EQ(again[32], std::byte{0xC0});
    const DecodedDatagram g = decode_datagram(again);
    ASSERT_EQ(g.check, Check::ok);
    EXPECT_EQ(g.query.cookie, SomeCookie());
    // The first query was sent without a cookie, and must decode as having none rather than one
    // made of padding bytes.
    EXPECT_FALSE(q.query.cookie);
}

TEST(Wire, TheLargestAnswerIsSmallerThanAnyQuery)
{
    EnumResponse r;
    r.session_name.assign(max_session_name_units, u'x');
    EXPECT_LE(Encoded(r).size(), enum_query_size);
    r.session_name.push_back(u'x');
    // Far more room than the datagram needs, so the 0 can only come from the name being one unit
    // over its bound, not from a full buffer.
    std::vector<std::byte> out(4096);
    EXPECT_EQ(encode(r, out), 0u);
}

TEST(Wire, DatagramsAreRefusedByTheFirstCheckTheyFail)
{
    const auto query = Encoded(EnumQuery{1, App});
    // The name "ab" is two units, four bytes. A count patched to 3 claims six bytes, which no
    // longer agrees with the datagram's size.
    const auto response = Encoded(EnumResponse{1, Instance, App, 1, 0, 1, 2302, u"ab"});
    struct Case {
        const char* what;
        std::vector<std::byte> bytes;
        Check expected;
    };
    // Takes the bytes by value and changes that copy, so the query and response shared by the rows
    // below stay intact.
    auto with = [](std::vector<std::byte> b, std::size_t at, std::uint8_t v) {
        b[at] = std::byte{v};
        return b;
    };
    auto cut = [](std::vector<std::byte> b, std::size_t size) {
        b.resize(size);
        return b;
    };
    // The rows pin the order of the checks: magic, version, type, size, then content. Where a row
    // breaks two rules, the earlier check must be the one reported.
    const Case cases[] = {
        {"empty", {}, Check::bad_magic},
        {"three bytes", cut(query, 3), Check::bad_magic},
        {"magic", with(query, 0, 'X'), Check::bad_magic},
        // A wrong version is refused even when the size is wrong too: here
        // the one before sessions were sealed.
        {"version", cut(with(query, 4, 1), 20), Check::bad_version},
        {"type", with(query, 5, 9), Check::bad_type},
        {"short query", cut(query, enum_query_size - 1), Check::bad_size},
        {"long query", [&] { auto b = query; b.push_back({}); return b; }(), Check::bad_size},
        {"response under its fixed part", cut(response, enum_response_fixed_size - 1), Check::bad_size},
        {"response name count beyond its bytes", with(response, enum_response_fixed_size - 2, 3),
         Check::bad_size},
        {"response name count over the bound",
         [&] {
             // The count's bytes 0x00, 0x01 read low byte first as 256 units, and the resize
             // supplies all 512 bytes, so count and size agree and only the bound is broken. The
             // added units are zero, which would be bad_content, but the size check comes first.
             auto b = with(response, enum_response_fixed_size - 2, 0x00);
             b[enum_response_fixed_size - 1] = std::byte{0x01};
             b.resize(enum_response_fixed_size + 2 * 256);
             return b;
         }(),
         Check::bad_size},
        {"zero unit in the name", with(with(response, enum_response_fixed_size, 0), enum_response_fixed_size + 1, 0),
         Check::bad_content},
        {"unknown query flag", with(query, 6, 2), Check::bad_content},
        {"query flag in the high byte", with(query, 7, 1), Check::bad_content},
        {"short retry", cut(Encoded(EnumRetry{1, {}}), enum_retry_size - 1), Check::bad_size},
        {"long retry", [] { auto b = Encoded(EnumRetry{1, {}}); b.push_back({}); return b; }(), Check::bad_size},
        {"flagged retry", with(Encoded(EnumRetry{1, {}}), 6, 1), Check::bad_content},
        // An answer's flags: only those that have a meaning.
        {"unknown answer flag", with(response, 6, 2), Check::bad_content},
        {"answer flag in the high byte", with(response, 7, 1), Check::bad_content},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_datagram(c.bytes).check, c.expected) << c.what;
    }
}

// Entry i of types and entry i of bodies belong to the same frame. Results are appended, so
// passing the same object to a second run adds to what the first left there.
struct Collected {
    std::vector<FrameType> types;
    std::vector<std::vector<std::byte>> bodies;
    std::size_t left = 0;  // bytes of a frame not yet whole
};

// As a connection reads (arriving_frames.h): a frame is taken only once all
// of it has come, and never before the size its header gives is all there.
// With an opener, the bodies of sealed frames are collected opened.
Check TakeInPieces(std::span<const std::byte> stream, std::size_t piece, Collected& out, FrameOpener* opener = nullptr)
{
    auto look = [&](const FrontFrame& front, std::span<const std::byte> waiting) {
        EXPECT_EQ(front.whole, front.size <= waiting.size());
        if (!front.whole) {
            // A frame that is not whole must still lack at least one byte; if its size had all
            // arrived, it was held back wrongly.
            EXPECT_GE(front.size, waiting.size() + 1);
            return;
        }
        const auto body = waiting.subspan(frame_header_size, front.header.body_size);
        EXPECT_EQ(front.size, frame_header_size + body.size());
        out.types.push_back(front.header.type);
        if (opener == nullptr || !sealed(front.header.type)) {
            out.bodies.emplace_back(body.begin(), body.end());
            return;
        }
        // The seal covers the header, so the opener needs the header bytes as they were sent.
        // Writing them again from the decoded fields must reproduce them exactly, or the open
        // below fails.
        std::array<std::byte, frame_header_size> header;
        write_frame_header(front.header, header);
        // This unsigned subtraction relies on the header check having refused any sealed frame
        // whose size is smaller than its tag.
        std::vector<std::byte> plain(body.size() - seal_tag_size);
        EXPECT_TRUE(opener->open(header, body, plain)) << "frame " << out.types.size();
        // Called once for each opened frame, after open and before the next frame is looked at.
        opener->taken();
        out.bodies.push_back(std::move(plain));
    };
    return nettest::TakeAsTheyArrive(stream, piece, look, &out.left);
}

TEST(Wire, FramesRoundTripHoweverTheStreamIsCut)
{
    const std::byte word[] = {std::byte{'h'}, std::byte{0}, std::byte{'i'}, std::byte{0}, std::byte{0}, std::byte{0}};
    // Six bytes handed over as two pieces, two and four long; the frame must carry them joined, as
    // the comparison with the whole word shows.
    const std::span<const std::byte> pieces[] = {std::span(word, 2), std::span(word + 2, 4)};
    const ConnectRequest asked{App, Instance, Counting<handshake_message_size>(0x40)};
    const ConnectReply replied{Counting<handshake_message_size>(0x90)};
    // The order matters: the checks below find each frame's type and body by its index here, from
    // 0 for the request to 6 for the disconnect.
    const Frame frames[] = {
        make_frame(asked), make_frame(replied), make_confirm_frame(), make_frame(ConnectAccept{5, 6, Instance}),
        make_data_frame(pieces), make_keepalive_frame(), make_frame(Disconnect{DPNERR_HOSTTERMINATEDSESSION}),
    };
    // The handshake's messages go out as they are: the request's after the
    // two ids, the reply's alone.
    const auto request_body = frames[0].view().subspan(frame_header_size);
    // Two 16-byte ids and a 48-byte handshake message make 80.
    ASSERT_EQ(request_body.size(), 80u);
    EXPECT_TRUE(std::equal(asked.message.begin(), asked.message.end(), request_body.begin() + 32));
    const auto reply_body = frames[1].view().subspan(frame_header_size);
    EXPECT_TRUE(std::equal(replied.message.begin(), replied.message.end(), reply_body.begin(), reply_body.end()));
    // One sender seals the whole stream, so its sealed frames follow one another under a single
    // key.
    Sender sender;
    std::vector<std::byte> stream;
    for (const Frame& f : frames) {
        const auto bytes = sender.travelling(f);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        // A fresh opener for each way of cutting: a frame opens only once, so an opener that has
        // been through the stream would refuse the same bytes the second time.
        FrameOpener opener(sender.key);
        Collected got;
        ASSERT_EQ(TakeInPieces(stream, piece, got, &opener), Check::ok) << piece;
        // Asserted rather than expected, because the fixed indexes below would read past the end
        // if a frame were missing.
        ASSERT_EQ(got.types.size(), 7u) << piece;
        EXPECT_EQ(got.left, 0u);
        ConnectRequest request;
        ASSERT_EQ(decode(got.bodies[0], request), Check::ok);
        EXPECT_TRUE(request.application == App && request.instance == Instance);
        EXPECT_EQ(request.message, asked.message);
        ConnectReply reply;
        ASSERT_EQ(decode(got.bodies[1], reply), Check::ok);
        EXPECT_EQ(reply.message, replied.message);
        EXPECT_EQ(got.types[2], FrameType::connect_confirm);
        // The confirmation travels with a tag and nothing else, so its opened body is empty.
        EXPECT_TRUE(got.bodies[2].empty());
        ConnectAccept accept;
        ASSERT_EQ(decode(got.bodies[3], accept), Check::ok);
        EXPECT_EQ(accept.player_id, 5u);
        EXPECT_EQ(accept.host_player_id, 6u);
        EXPECT_EQ(got.bodies[4], std::vector<std::byte>(std::begin(word), std::end(word)));
        EXPECT_EQ(got.types[5], FrameType::keepalive);
        EXPECT_TRUE(got.bodies[5].empty());
        Disconnect goodbye;
        ASSERT_EQ(decode(got.bodies[6], goodbye), Check::ok);
        EXPECT_EQ(goodbye.reason, DPNERR_HOSTTERMINATEDSESSION);
    }
}

TEST(Wire, FramesAreRefusedAtTheirFirstBadByte)
{
    // No opener is used in this test, so the seal is never verified; only the header and sizes are
    // judged.
    const auto keepalive = Sender().travelling(make_keepalive_frame());
    auto bytes = [&](std::initializer_list<unsigned> values) {
        std::vector<std::byte> out;
        for (unsigned v : values) {
            out.push_back(std::byte(v));
        }
        return out;
    };
    struct Case {
        const char* what;
        std::vector<std::byte> stream;
        Check expected;
    };
    // A header is two bytes of magic, one of version, one of type and four of size, low byte
    // first. The size 0x11, 0, 1, 0 is therefore 65553: 65536 of data, 16 of tag and one too many.
    // Rows about size hold no body, so the header alone must be enough to refuse them.
    const Case cases[] = {
        {"first byte of the magic, alone", bytes({'X'}), Check::bad_magic},
        {"second byte of the magic", bytes({'D', 'X'}), Check::bad_magic},
        {"version, before the size is in", bytes({'D', '8', 9}), Check::bad_version},
        {"the version before sessions were sealed", bytes({'D', '8', 1}), Check::bad_version},
        {"the version before joins were a handshake", bytes({'D', '8', 2}), Check::bad_version},
        {"type", bytes({'D', '8', 3, 0}), Check::bad_type},
        {"a type after the last", bytes({'D', '8', 3, 9}), Check::bad_type},
        // A sealed type's size counts its tag: one sent without is refused.
        {"keepalive without its tag", bytes({'D', '8', 3, 5, 0, 0, 0, 0}), Check::bad_size},
        {"keepalive with a body", bytes({'D', '8', 3, 5, 17, 0, 0, 0}), Check::bad_size},
        {"data of its tag alone", bytes({'D', '8', 3, 4, 16, 0, 0, 0}), Check::bad_size},
        {"a confirmation with a body", bytes({'D', '8', 3, 8, 17, 0, 0, 0}), Check::bad_size},
        // Refused before a byte of the claimed body is held: the bound and
        // the tag, and one more.
        {"data over the bound", bytes({'D', '8', 3, 4, 0x11, 0, 1, 0}), Check::bad_size},
        {"short join request", bytes({'D', '8', 3, 1, 79, 0, 0, 0}), Check::bad_size},
        {"short reply", bytes({'D', '8', 3, 7, 47, 0, 0, 0}), Check::bad_size},
        // Refusals travel plain: no tag.
        {"refusal with a tag", bytes({'D', '8', 3, 3, 20, 0, 0, 0}), Check::bad_size},
        {"a good frame, then garbage",
         [&] {
             // The keepalive is taken off whole first; the 0xFF is then judged as the start of the
             // next header.
             auto s = keepalive;
             s.push_back(std::byte{0xFF});
             return s;
         }(),
         Check::bad_magic},
    };
    for (const Case& c : cases) {
        // Each stream ends at its bad byte: one byte short of it, it passes.
        Collected got;
        // For the one-byte row this is an empty stream, which passes as well. The collected frames
        // pile up in got over the runs and are not looked at; only the verdict counts.
        EXPECT_EQ(TakeInPieces(std::span(c.stream).first(c.stream.size() - 1), 1, got), Check::ok) << c.what;
        // Byte by byte and all at once must give the same verdict, so a refusal cannot depend on
        // how the stream was cut.
        for (std::size_t piece : {std::size_t{1}, c.stream.size()}) {
            EXPECT_EQ(TakeInPieces(c.stream, piece, got), c.expected) << c.what << " in pieces of " << piece;
        }
    }
}

TEST(Wire, FrameBodiesAreCheckedForWhatTheyMustHold)
{
    ConnectAccept accept;
    // make_frame writes the zero id without complaint; refusing it is left to decode. The frame is
    // never sealed, so its body can be decoded directly, with no tag to remove.
    const auto zero_player = make_frame(ConnectAccept{0, 6, Instance});
    EXPECT_EQ(decode(zero_player.view().subspan(frame_header_size), accept), Check::bad_content);
    ConnectReject reject;
    // S_OK is a success code, which cannot stand as the reason for a refusal.
    const auto success = make_frame(ConnectReject{S_OK});
    EXPECT_EQ(decode(success.view().subspan(frame_header_size), reject), Check::bad_content);
}

}  // namespace
}  // namespace platform::net::wire
