// The hosts a client's answers told of, as Connect finds them: the session
// named first, else the newest answer from where Connect goes; a later
// answer for a session replaces what an earlier one said; the oldest goes
// once the table is full.
#include "dplay/session/known_hosts.h"

#include <dplay8.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace platform::dplay {
namespace {

namespace wire = net::wire;

wire::Guid session(std::uint8_t n) { return wire::Guid{n}; }

net::Endpoint at(std::uint8_t n) { return net::Endpoint::v4({10, 0, 0, n}, 2302); }

wire::EnumResponse answer(std::uint8_t n, bool password = false, std::uint8_t key = 1)
{
    wire::EnumResponse a;
    a.instance = session(n);
    a.session_flags = password ? static_cast<std::uint32_t>(DPNSESSION_REQUIREPASSWORD) : 0;
    a.host_key.fill(std::byte{key});
    return a;
}

TEST(KnownHosts, ConnectFindsTheSessionItNamesElseTheNewestAnsweredFromWhereItGoes)
{
    KnownHosts known;
    known.remember(answer(1), at(1));
    known.remember(answer(2), at(2));
    known.remember(answer(3), at(2));

    struct Case {
        const char* what;
        wire::Guid instance;
        std::vector<net::Endpoint> targets;
        std::optional<wire::Guid> found;
    };
    const Case cases[] = {
        {"named, though another answered from there", session(1), {at(2)}, session(1)},
        {"none named: the newest from there", wire::Guid{}, {at(2)}, session(3)},
        {"named but unknown: what answered from there", session(9), {at(1)}, session(1)},
        {"any of the targets", wire::Guid{}, {at(7), at(1)}, session(1)},
        {"nothing answered from there", wire::Guid{}, {at(7)}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto host = known.find(c.instance, c.targets);
        ASSERT_EQ(host.has_value(), c.found.has_value());
        if (host) {
            EXPECT_EQ(host->instance, *c.found);
        }
    }
}

TEST(KnownHosts, ALaterAnswerForASessionTakesThePlaceOfTheEarlierOne)
{
    KnownHosts known;
    known.remember(answer(1, false, 1), at(1));
    const KnownHost later = known.remember(answer(1, true, 2), at(2));
    EXPECT_TRUE(later.requires_password);

    const auto host = known.find(session(1), {});
    ASSERT_TRUE(host);
    EXPECT_EQ(host->from, at(2));
    EXPECT_TRUE(host->requires_password);
    EXPECT_EQ(host->key[0], std::byte{2});
    // Where the earlier answer came from no longer names it.
    EXPECT_FALSE(known.find(wire::Guid{}, {at(1)}));
}

TEST(KnownHosts, TheOldestIsForgottenOnceTheTableIsFull)
{
    KnownHosts known;
    for (std::size_t i = 0; i < KnownHosts::capacity; ++i) {
        known.remember(answer(static_cast<std::uint8_t>(i + 1)), at(1));
    }
    // Answered again, the first is the newest now: the second goes instead.
    known.remember(answer(1), at(1));
    known.remember(answer(200), at(1));
    EXPECT_TRUE(known.find(session(1), {}));
    EXPECT_FALSE(known.find(session(2), {}));
    EXPECT_TRUE(known.find(session(3), {}));
    EXPECT_TRUE(known.find(session(200), {}));
}

}  // namespace
}  // namespace platform::dplay
