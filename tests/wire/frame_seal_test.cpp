// Sealed frames and the keys they are sealed with: what one end seals the
// other opens, in order and only once; anything changed, replayed,
// reordered, cut or never sealed does not open; and the handshake covers
// the request's clear fields and the password's instance.
#include "dplay/machines/session_keys.h"
#include "wire/frame_seal.h"
#include "wire/wire.h"
#include "sealed_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace platform::net {
namespace {

namespace dp = platform::dplay;

constexpr wire::Guid app{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr wire::Guid instance{0xabcdef01, 0x1234, 0x5678, {8, 7, 6, 5, 4, 3, 2, 1}};

wire::Frame word(char c)
{
    const std::string text(20, c);
    const auto bytes = std::as_bytes(std::span(text));
    const std::span<const std::byte> pieces[]{bytes};
    return wire::make_data_frame(pieces);
}

wire::EnumResponse answer_of(const sealed::Hoster& host)
{
    wire::EnumResponse answer;
    answer.instance = instance;
    answer.application = app;
    answer.host_key = host.key();
    return answer;
}

struct Pair {
    sealed::Joiner client;
    sealed::Ends host;
};

Pair joined(const sealed::Hoster& hoster)
{
    auto client = sealed::Joiner::make(answer_of(hoster), app);
    EXPECT_TRUE(client.has_value());
    auto host = hoster.answer(client->request());
    EXPECT_TRUE(host.has_value());
    // The confirmation is the joining side's first sealed frame.
    const auto confirmation = client->confirm(host->reply);
    EXPECT_TRUE(confirmation.has_value());
    EXPECT_TRUE(host->ends.open(confirmation.value_or(std::vector<std::byte>{})).has_value());
    return {std::move(*client), std::move(host->ends)};
}

TEST(FrameSeal, WhatOneEndSealsTheOtherOpensInOrderAndNothingElseOpens)
{
    sealed::Hoster hoster(instance);
    Pair p = joined(hoster);
    for (char c : {'a', 'b', 'c'}) {
        const auto sealed = p.client.seal(word(c));
        // Nothing of the word is in the clear.
        EXPECT_EQ(std::search(sealed.begin(), sealed.end(), std::string(20, c).begin(), std::string(20, c).end(),
                              [](std::byte b, char ch) { return b == std::byte(ch); }),
                  sealed.end());
        const auto plain = p.host.open(sealed);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(plain->size(), 20u);
        EXPECT_EQ((*plain)[0], std::byte(c));
    }
    // The other direction has keys of its own.
    const auto back = p.host.seal(word('z'));
    EXPECT_FALSE(p.host.open(back).has_value()) << "a side opens only what the other sealed";
}

TEST(FrameSeal, AnythingButTheNextFrameAsSealedFailsToOpen)
{
    using Frames = std::vector<std::vector<std::byte>>;
    // Each case turns three sealed frames into what arrives; the first
    // arrival must fail to open.
    struct Case {
        const char* name;
        std::function<std::vector<std::byte>(Frames&)> arrives;
    } cases[] = {
        {"a body byte changed",
         [](Frames& f) {
             f[0][wire::frame_header_size + 3] ^= std::byte{1};
             return f[0];
         }},
        {"the tag changed",
         [](Frames& f) {
             f[0].back() ^= std::byte{0x80};
             return f[0];
         }},
        {"the header's type changed",
         [](Frames& f) {
             f[0][3] = std::byte(wire::FrameType::disconnect);
             return f[0];
         }},
        {"cut short", [](Frames& f) { return std::vector<std::byte>(f[0].begin(), f[0].end() - 1); }},
        {"the second before the first", [](Frames& f) { return f[1]; }},
        {"never sealed", [](Frames&) { return sealed::bytes_of(word('a')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sealed::Hoster hoster(instance);
        Pair p = joined(hoster);
        Frames frames{p.client.seal(word('a')), p.client.seal(word('b')), p.client.seal(word('c'))};
        EXPECT_FALSE(p.host.open(c.arrives(frames)).has_value());
    }
    // A frame opened once does not open again: its number has been used.
    sealed::Hoster hoster(instance);
    Pair p = joined(hoster);
    const auto first = p.client.seal(word('a'));
    ASSERT_TRUE(p.host.open(first).has_value());
    EXPECT_FALSE(p.host.open(first).has_value()) << "replayed";
}

TEST(SessionKeys, TheHandshakeCoversTheClearFieldsAndThePasswordsInstance)
{
    const dp::PasswordKey secret = dp::password_key(u"open sesame", instance);
    wire::Guid other_instance = instance;
    other_instance.data1 ^= 1;
    const dp::PasswordKey stale = dp::password_key(u"open sesame", other_instance);
    struct Case {
        const char* name;
        const dp::PasswordKey* client_password;  // the host's is `secret`
        std::function<void(wire::ConnectRequest&)> change;
        bool opens;
    } cases[] = {
        {"as made", &secret, [](wire::ConnectRequest&) {}, true},
        {"its application rewritten", &secret, [](wire::ConnectRequest& r) { r.application.data1 ^= 1; }, false},
        {"its instance rewritten", &secret, [](wire::ConnectRequest& r) { r.instance.data4[7] ^= 1; }, false},
        // A stale answer's instance salts the password into another key.
        {"the password stretched for another instance", &stale, [](wire::ConnectRequest&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sealed::Hoster hoster(instance, secret);
        auto client = sealed::Joiner::make(answer_of(hoster), app, {}, *c.client_password);
        ASSERT_TRUE(client.has_value());
        wire::ConnectRequest request = client->request();
        c.change(request);
        EXPECT_EQ(hoster.answer(request).has_value(), c.opens);
    }
}

}  // namespace
}  // namespace platform::net
