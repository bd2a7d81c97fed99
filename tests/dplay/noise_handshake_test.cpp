// The handshake against published vectors (noise_vectors/SOURCE.txt says
// whose): every handshake and transport message of NK and NKpsk0, and the
// handshake hash. Then the messages that must not open.
#include "dplay/machines/noise_handshake.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace platform::dplay::noise {
namespace {

using Bytes = std::vector<std::byte>;

Bytes from_hex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::byte>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

struct Vector {
    std::string protocol_name;
    Bytes prologue, init_ephemeral, init_remote_static, resp_static, resp_ephemeral, handshake_hash;
    std::optional<Bytes> psk;
    std::vector<std::pair<Bytes, Bytes>> messages;  // payload, ciphertext
};

// Enough of cacophony's JSON for these two files: flat fields, one psk, and
// the messages' payload and ciphertext pairs.
Vector read_vector(const std::string& file)
{
    std::ifstream in(std::string(NOISE_VECTORS_DIR) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    const auto field = [&](const std::string& name) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(json, m, std::regex("\"" + name + "\": *\"([^\"]*)\""))) << name;
        return m[1].str();
    };
    Vector v;
    v.protocol_name = field("protocol_name");
    v.prologue = from_hex(field("init_prologue"));
    v.init_ephemeral = from_hex(field("init_ephemeral"));
    v.init_remote_static = from_hex(field("init_remote_static"));
    v.resp_static = from_hex(field("resp_static"));
    v.resp_ephemeral = from_hex(field("resp_ephemeral"));
    v.handshake_hash = from_hex(field("handshake_hash"));
    std::smatch psk;
    if (std::regex_search(json, psk, std::regex("\"init_psks\": *\\[\"([0-9a-f]*)\"\\]"))) {
        v.psk = from_hex(psk[1].str());
    }
    const std::regex message("\"payload\": *\"([0-9a-f]*)\",\\s*\"ciphertext\": *\"([0-9a-f]*)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), message); it != std::sregex_iterator(); ++it) {
        v.messages.emplace_back(from_hex((*it)[1].str()), from_hex((*it)[2].str()));
    }
    return v;
}

KeyPair pair_of(const Bytes& secret)
{
    KeyPair pair;
    key_pair_of(std::span<const std::byte, dh_size>(secret.data(), dh_size), pair);
    return pair;
}

Key key_of(const Bytes& bytes) { return Key(std::span<const std::byte, key_size>(bytes.data(), key_size)); }

Bytes bytes_of(const std::array<std::byte, hash_size>& hash) { return {hash.begin(), hash.end()}; }

struct Sides {
    KeyPair responder_static;
    HandshakeState initiator;
    HandshakeState responder;
};

// Both sides of the vector's handshake, with its ephemerals, the pattern
// taken from its protocol name.
void begin(const Vector& v, Sides& sides)
{
    const Pattern pattern = v.psk ? Pattern::nk_psk0 : Pattern::nk;
    ASSERT_EQ(protocol_name(pattern), v.protocol_name);
    sides.responder_static = pair_of(v.resp_static);
    ASSERT_EQ(Bytes(sides.responder_static.public_key.begin(), sides.responder_static.public_key.end()),
              v.init_remote_static);
    PublicKey rs;
    std::copy(v.init_remote_static.begin(), v.init_remote_static.end(), rs.begin());
    const std::optional<Key> psk = v.psk ? std::optional(key_of(*v.psk)) : std::nullopt;
    sides.initiator.initialize(pattern, true, v.prologue, nullptr, &rs, psk ? &*psk : nullptr);
    sides.initiator.set_ephemeral(pair_of(v.init_ephemeral));
    sides.responder.initialize(pattern, false, v.prologue, &sides.responder_static, nullptr, psk ? &*psk : nullptr);
    sides.responder.set_ephemeral(pair_of(v.resp_ephemeral));
}

class PublishedVectors : public ::testing::TestWithParam<const char*> {};

TEST_P(PublishedVectors, EveryMessageAndTheHandshakeHashMatch)
{
    const Vector v = read_vector(GetParam());
    ASSERT_EQ(v.messages.size(), 6u);
    Sides sides;
    begin(v, sides);
    for (int i = 0; i < 2; ++i) {
        const auto& [payload, expected] = v.messages[static_cast<std::size_t>(i)];
        HandshakeState& writer = i == 0 ? sides.initiator : sides.responder;
        HandshakeState& reader = i == 0 ? sides.responder : sides.initiator;
        Bytes written(HandshakeState::message_size(payload.size()));
        ASSERT_TRUE(writer.write_message(payload, written)) << "message " << i;
        EXPECT_EQ(written, expected) << "message " << i;
        Bytes read(payload.size());
        ASSERT_TRUE(reader.read_message(expected, read)) << "message " << i;
        EXPECT_EQ(read, payload) << "message " << i;
        // These files record the hash as it stands once the first message is
        // through (python3-dissononce gives the same there, and the same
        // final hash as ours, which they do not give).
        if (i == 0) {
            EXPECT_EQ(bytes_of(sides.initiator.handshake_hash()), v.handshake_hash);
            EXPECT_EQ(bytes_of(sides.responder.handshake_hash()), v.handshake_hash);
        }
    }
    ASSERT_TRUE(sides.initiator.finished() && sides.responder.finished());
    EXPECT_EQ(sides.initiator.handshake_hash(), sides.responder.handshake_hash());

    net::SessionKeys initiator_keys;
    net::SessionKeys responder_keys;
    sides.initiator.split(initiator_keys);
    sides.responder.split(responder_keys);
    // Transport messages alternate from the initiator, each side's sending
    // cipher counting its own messages.
    CipherState initiator_send, initiator_receive, responder_send, responder_receive;
    initiator_send.initialize_key(initiator_keys.send);
    initiator_receive.initialize_key(initiator_keys.receive);
    responder_send.initialize_key(responder_keys.send);
    responder_receive.initialize_key(responder_keys.receive);
    for (std::size_t i = 2; i < v.messages.size(); ++i) {
        const auto& [payload, expected] = v.messages[i];
        const bool from_initiator = i % 2 == 0;
        CipherState& sender = from_initiator ? initiator_send : responder_send;
        CipherState& receiver = from_initiator ? responder_receive : initiator_receive;
        Bytes sealed(payload.size() + tag_size);
        ASSERT_TRUE(sender.encrypt_with_ad({}, payload, sealed));
        EXPECT_EQ(sealed, expected) << "message " << i;
        Bytes opened(payload.size());
        ASSERT_TRUE(receiver.decrypt_with_ad({}, expected, opened)) << "message " << i;
        EXPECT_EQ(opened, payload) << "message " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cacophony, PublishedVectors, ::testing::Values("nk.json", "nkpsk0.json"));

// What a responder makes of a first message that was not written for it:
// none opens, and nothing of it may be taken as a join.
TEST(HandshakeMessages, AFirstMessageOpensOnlyForItsResponderPrologueAndPsk)
{
    KeyPair host;
    generate_key_pair(host);
    KeyPair other_host;
    generate_key_pair(other_host);
    const Bytes prologue = {std::byte{1}, std::byte{2}};
    const Bytes other_prologue = {std::byte{1}, std::byte{3}};
    Key psk;
    psk.bytes().fill(std::byte{7});
    Key other_psk;
    other_psk.bytes().fill(std::byte{8});

    struct Case {
        const char* what;
        const PublicKey* written_for;
        const Bytes* written_prologue;
        const Key* written_psk;
        const Key* read_psk;
        int flip;  // a byte of the message to change, or -1
        bool opens;
    };
    const Case cases[] = {
        {"as written", &host.public_key, &prologue, nullptr, nullptr, -1, true},
        {"with its psk", &host.public_key, &prologue, &psk, &psk, -1, true},
        {"for another host's key", &other_host.public_key, &prologue, nullptr, nullptr, -1, false},
        {"with another prologue", &host.public_key, &other_prologue, nullptr, nullptr, -1, false},
        {"with another psk", &host.public_key, &prologue, &other_psk, &psk, -1, false},
        {"without the psk", &host.public_key, &prologue, nullptr, &psk, -1, false},
        {"its ephemeral changed", &host.public_key, &prologue, nullptr, nullptr, 3, false},
        {"its tag changed", &host.public_key, &prologue, nullptr, nullptr, 40, false},
    };
    for (const Case& c : cases) {
        HandshakeState initiator;
        initiator.initialize(c.written_psk ? Pattern::nk_psk0 : Pattern::nk, true, *c.written_prologue, nullptr,
                             c.written_for, c.written_psk);
        Bytes message(HandshakeState::message_size(0));
        ASSERT_TRUE(initiator.write_message({}, message)) << c.what;
        if (c.flip >= 0) {
            message[static_cast<std::size_t>(c.flip)] ^= std::byte{0x01};
        }
        HandshakeState responder;
        responder.initialize(c.read_psk ? Pattern::nk_psk0 : Pattern::nk, false, prologue, &host, nullptr,
                             c.read_psk);
        EXPECT_EQ(responder.read_message(message, {}), c.opens) << c.what;
    }
}

TEST(HandshakeMessages, AnEphemeralOfSmallOrderIsRefused)
{
    KeyPair host;
    generate_key_pair(host);
    // All zeros and one: points whose exchange gives all zeros, whatever
    // the secret.
    for (const std::byte low : {std::byte{0}, std::byte{1}}) {
        Bytes message(HandshakeState::message_size(0));
        message[0] = low;
        HandshakeState responder;
        responder.initialize(Pattern::nk, false, {}, &host, nullptr, nullptr);
        EXPECT_FALSE(responder.read_message(message, {}));
    }
}

TEST(HandshakeMessages, EachAnswerToOneFirstMessageHasKeysOfItsOwn)
{
    KeyPair host;
    generate_key_pair(host);
    HandshakeState initiator;
    initiator.initialize(Pattern::nk, true, {}, nullptr, &host.public_key, nullptr);
    Bytes first(HandshakeState::message_size(0));
    ASSERT_TRUE(initiator.write_message({}, first));
    // The same first message read twice, as a replay is: each answer has an
    // ephemeral of its own, so what the recording's keys sealed opens under
    // neither's.
    net::SessionKeys keys[2];
    for (net::SessionKeys& k : keys) {
        HandshakeState responder;
        responder.initialize(Pattern::nk, false, {}, &host, nullptr, nullptr);
        ASSERT_TRUE(responder.read_message(first, {}));
        Bytes second(HandshakeState::message_size(0));
        ASSERT_TRUE(responder.write_message({}, second));
        responder.split(k);
    }
    EXPECT_NE(keys[0].send.bytes(), keys[1].send.bytes());
    EXPECT_NE(keys[0].receive.bytes(), keys[1].receive.bytes());
}

}  // namespace
}  // namespace platform::dplay::noise
