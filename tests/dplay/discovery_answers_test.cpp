// Which queries a host answers, with time given by the test: as they come
// while the answers' total lasts; once it is spent, a retry with a cookie
// instead, and an answer to the query that brings that cookie back from
// the address and port it was given to, within its time.
#include "dplay/machines/discovery_answers.h"
#include "session_machine_support.h"

#include <gtest/gtest.h>

#include <variant>

namespace platform::dplay {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

std::vector<std::byte> Query(std::uint64_t nonce, std::optional<wire::Cookie> cookie = std::nullopt)
{
    std::vector<std::byte> out(wire::enum_query_size);
    out.resize(wire::encode(wire::EnumQuery{nonce, to_wire(app), cookie}, out));
    return out;
}

net::Endpoint Source(std::uint32_t n, std::uint16_t port = 5000)
{
    return net::Endpoint::v4({10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                              static_cast<std::uint8_t>(n)},
                             port);
}

class DiscoveryAnswersTest : public ::testing::Test {
protected:
    DiscoveryAnswersTest()
    {
        session.application = app;
        session.keys = host_keys();
    }

    std::variant<SessionDrop, wire::EnumResponse, wire::EnumRetry> Ask(const net::Endpoint& from,
                                                                      std::optional<wire::Cookie> cookie = {},
                                                                      Clock::time_point at = t0,
                                                                      bool to_broadcast = false)
    {
        auto verdict = answers.take(Query(++nonce, cookie), from, to_broadcast, at, &session);
        if (std::holds_alternative<wire::EnumResponse>(verdict)) {
            answers.settled();  // as the handler's answer would
        }
        return verdict;
    }

    // Uses up the answers' total (a burst of 2048), from sources of their
    // own, until the host retries.
    void Flood()
    {
        int answered = 0;
        for (std::uint32_t s = 1; s <= 200; ++s) {
            for (int i = 0; i < 32; ++i) {
                const auto verdict = Ask(Source(s));
                if (std::holds_alternative<wire::EnumRetry>(verdict)) {
                    EXPECT_GE(answered, 2000);
                    return;
                }
                answered += std::holds_alternative<wire::EnumResponse>(verdict);
            }
        }
        FAIL() << "never busy";
    }

    HostedSession session;
    DiscoveryAnswers answers;
    std::uint64_t nonce = 0;
};

TEST_F(DiscoveryAnswersTest, ABusyHostRetriesWithACookieAndAnswersWhoBringsItBack)
{
    const auto first = Ask(Source(100000));
    ASSERT_TRUE(std::holds_alternative<wire::EnumResponse>(first));
    // What a joining side makes its keys with.
    EXPECT_EQ(std::get<wire::EnumResponse>(first).host_key, host_keys()->public_key);
    Flood();
    const net::Endpoint real = Source(200000);
    const auto retried = Ask(real);
    ASSERT_TRUE(std::holds_alternative<wire::EnumRetry>(retried)) << "the answers' total is spent";
    const wire::Cookie cookie = std::get<wire::EnumRetry>(retried).cookie;
    EXPECT_EQ(std::get<wire::EnumRetry>(retried).nonce, nonce);

    EXPECT_TRUE(std::holds_alternative<wire::EnumResponse>(Ask(real, cookie))) << "brought back";
    EXPECT_TRUE(std::holds_alternative<wire::EnumRetry>(Ask(Source(200001), cookie))) << "another's cookie";
    // A cookie with the right epoch but another hash is no cookie.
    wire::Cookie forged = cookie;
    forged[15] ^= std::byte{1};
    EXPECT_TRUE(std::holds_alternative<wire::EnumRetry>(Ask(real, forged)));
}

// A query to a broadcast address reaches every host there at once: each
// retries it, however idle, and answers the query that brings its cookie
// back; a query to the host's own address is answered as ever.
TEST_F(DiscoveryAnswersTest, ABroadcastQueryGetsARetryUnlessItBringsItsCookieBack)
{
    const net::Endpoint client = Source(400000);
    const auto counted = drops(SessionDrop::query_broadcast_retried);
    const auto retried = Ask(client, {}, t0, true);
    ASSERT_TRUE(std::holds_alternative<wire::EnumRetry>(retried));
    EXPECT_EQ(drops(SessionDrop::query_broadcast_retried) - counted, 1u);
    const wire::Cookie cookie = std::get<wire::EnumRetry>(retried).cookie;
    EXPECT_TRUE(std::holds_alternative<wire::EnumResponse>(Ask(client, cookie, t0, true))) << "brought back";
    EXPECT_TRUE(std::holds_alternative<wire::EnumRetry>(Ask(Source(400001), cookie, t0, true))) << "another's";
    EXPECT_TRUE(std::holds_alternative<wire::EnumResponse>(Ask(client))) << "to the host's own address";
    // One source, forged or not, gets its burst of retries and no more.
    int retries = 0;
    for (int i = 0; i < 100; ++i) {
        retries += std::holds_alternative<wire::EnumRetry>(Ask(Source(400002), {}, t0, true));
    }
    EXPECT_EQ(retries, 32);
}

TEST(SourceCookies, AreGoodForTheAddressAndPortTheyWereMadeForThroughTheNextEpoch)
{
    const SourceCookies cookies;
    const net::Endpoint real = Source(7);
    const wire::Cookie cookie = cookies.make(real, t0);
    wire::Cookie altered = cookie;
    altered[15] ^= std::byte{1};
    wire::Cookie padded = cookie;
    padded[5] = std::byte{1};
    struct Case {
        const char* what;
        wire::Cookie cookie;
        net::Endpoint from;
        Clock::time_point at;
        bool good;
    } cases[] = {
        {"as made", cookie, real, t0, true},
        {"in the next epoch", cookie, real, t0 + SourceCookies::epoch_length, true},
        {"two epochs on", cookie, real, t0 + 2 * SourceCookies::epoch_length + 1s, false},
        {"from another port", cookie, real.with_port(5001), t0, false},
        {"from another address", cookie, Source(8), t0, false},
        {"its hash altered", altered, real, t0, false},
        {"its zero bytes not zero", padded, real, t0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cookies.valid(c.cookie, c.from, c.at), c.good) << c.what;
    }
    // Another host's key makes other cookies.
    const SourceCookies other;
    EXPECT_FALSE(other.valid(cookie, real, t0));
}

TEST_F(DiscoveryAnswersTest, EachSourceStillHoldsToItsOwnRateWithACookie)
{
    Flood();
    const net::Endpoint real = Source(300000);
    const wire::Cookie cookie = std::get<wire::EnumRetry>(Ask(real)).cookie;
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        answered += std::holds_alternative<wire::EnumResponse>(Ask(real, cookie));
    }
    // Its burst of 32, less the query that was retried.
    EXPECT_EQ(answered, 31);
}

}  // namespace
}  // namespace platform::dplay
