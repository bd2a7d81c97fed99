// When an enumeration has nothing more to wait for: each address asked has
// answered from every port asked there, or said in an answer that no other
// port of the range is held there. Answers it does not take settle nothing.
#include "dplay/machines/enum_answers.h"
#include "session_machine_support.h"

#include <gtest/gtest.h>

namespace platform::dplay {
namespace {

using namespace testing;

// Port 0 is only a placeholder; the cases fill in the real one with with_port.
const net::Endpoint a = net::Endpoint::v4({10, 0, 0, 1}, 0);
const net::Endpoint b = net::Endpoint::v4({10, 0, 0, 2}, 0);
constexpr std::uint64_t nonce = 42;

// Builds the bytes of an answer as they would arrive. The buffer starts at the size of a query,
// and encode returns the length used, to which it is cut.
std::vector<std::byte> answer(std::uint16_t port, bool alone, const GUID& application = app,
                              std::uint64_t answered = nonce)
{
    wire::EnumResponse r;
    r.nonce = answered;
    r.application = to_wire(application);
    r.session_port = port;
    r.alone_here = alone;
    std::vector<std::byte> out(wire::enum_query_size);
    out.resize(wire::encode(r, out));
    return out;
}

struct Answer {
    net::Endpoint from;
    bool alone;
    // What complete() must return right after this answer is taken, so a case also shows that the
    // enumeration did not end too early.
    bool complete_after;
    std::uint64_t answered = 42;  // the nonce the answer echoes
};

// Each case starts a new EnumAnswers, registers one query, then feeds the answers in order and
// checks completeness after each of them.
TEST(EnumAnswers, IsCompleteOnceEveryAddressHasSaidAllItCan)
{
    struct Case {
        const char* name;
        std::vector<net::Endpoint> targets;
        bool broadcast;
        std::vector<Answer> answers;
    };
    // Two addresses with two ports each, so four targets. Hosts that say they are alone settle
    // this with two answers, one per address; without that word it takes all four.
    const std::vector<net::Endpoint> two_by_two = {a.with_port(1), a.with_port(2), b.with_port(1), b.with_port(2)};
    const Case cases[] = {
        {"alone at both", two_by_two, false, {{a.with_port(1), true, false}, {b.with_port(1), true, true}}},
        // A host alone holds the first port: alone from another is a lie
        // that would cut the enumeration short before the real host answers.
        {"alone, from a port past the first", two_by_two, false,
         {{a.with_port(1), true, false}, {b.with_port(2), true, false}, {b.with_port(1), false, true}}},
        {"every port answered",
         two_by_two,
         false,
         {{a.with_port(1), false, false},
          {a.with_port(2), false, false},
          {b.with_port(1), false, false},
          {b.with_port(2), false, true}}},
        {"one port named, it answered", {a.with_port(7)}, false, {{a.with_port(7), false, true}}},
        {"an address still silent", two_by_two, false, {{a.with_port(1), true, false}, {a.with_port(2), true, false}}},
        {"a stranger's answer settles nothing", two_by_two, false,
         {{a.with_port(9), true, false}, {a.with_port(1), true, false}}},
        {"an answer to no query of ours", {a.with_port(1)}, false, {{a.with_port(1), true, false, 7}}},
        {"broadcast never knows", {a.with_port(1)}, true, {{a.with_port(1), true, false}}},
    };
    const auto now = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnumAnswers e(to_wire(app), c.targets, c.broadcast);
        // The nonce has to be registered before any answer is taken, as an answer is matched
        // against the queries sent. The row that echoes 7 instead of 42 therefore settles nothing.
        e.sent(nonce, now);
        EXPECT_FALSE(e.complete());
        for (const Answer& given : c.answers) {
            // The port goes in twice, as the session port inside the answer and as the port it
            // comes from, so the two agree.
            e.take(answer(given.from.port(), given.alone, app, given.answered), given.from, now);
            EXPECT_EQ(e.complete(), given.complete_after) << given.from.port();
        }
    }
}

TEST(EnumAnswers, ABroadcastTakesAnswersOnlyFromTheSubnetsItWentOutOn)
{
    const net::Subnet lan{net::Endpoint::v4({10, 0, 0, 9}, 0), 0xFFFFFF00};
    EnumAnswers e(to_wire(app), {net::Endpoint::v4({10, 0, 0, 255}, 2302)}, true, {lan});
    const auto now = std::chrono::steady_clock::now();
    e.sent(nonce, now);
    struct Case {
        net::Endpoint from;
        bool taken;
    } cases[] = {
        {net::Endpoint::v4({10, 0, 0, 1}, 2302), true},
        {net::Endpoint::v4({203, 0, 113, 7}, 2302), false},  // a rogue on the LAN claiming to be far away
        {net::Endpoint::v4({10, 0, 1, 1}, 2302), false},
        {net::Endpoint::v4({10, 0, 0, 2}, 2303), false},     // no query went to that port
    };
    for (const Case& c : cases) {
        // The verdict holds a SessionDrop when the answer was refused and another alternative when
        // it was taken.
        const auto verdict = e.take(answer(c.from.port(), false), c.from, now);
        EXPECT_EQ(std::holds_alternative<SessionDrop>(verdict), !c.taken) << c.from.address_text();
        if (!c.taken) {
            EXPECT_EQ(std::get<SessionDrop>(verdict), SessionDrop::answer_unknown_source);
        }
    }
}

TEST(EnumAnswers, ABusyHostsRetryGivesACookieForThatHostOnlyAndOneResendARound)
{
    const net::Endpoint host = a.with_port(2302);
    // The second address never replies, which lets the test check that a cookie stays with the
    // host that gave it.
    EnumAnswers e(to_wire(app), {host, b.with_port(2302)}, false);
    const auto now = std::chrono::steady_clock::now();
    e.sent(nonce, now);
    auto retry = [](std::uint64_t answered) {
        std::vector<std::byte> out(wire::enum_query_size);
        wire::Cookie cookie{};
        // A recognisable byte, to tell this cookie from an empty one when it is read back.
        cookie[0] = std::byte{7};
        out.resize(wire::encode(wire::EnumRetry{answered, cookie}, out));
        return out;
    };
    // The address is right but port 9 was never asked, so the retry is refused even with a valid
    // nonce.
    EXPECT_EQ(std::get<SessionDrop>(e.take(retry(nonce), a.with_port(9), now)), SessionDrop::answer_unknown_source);
    EXPECT_EQ(std::get<SessionDrop>(e.take(retry(nonce + 1), host, now)), SessionDrop::answer_unknown_nonce);
    ASSERT_TRUE(std::holds_alternative<wire::EnumRetry>(e.take(retry(nonce), host, now)));
    ASSERT_TRUE(e.cookie_for(host));
    EXPECT_EQ((*e.cookie_for(host))[0], std::byte{7});
    EXPECT_FALSE(e.cookie_for(b.with_port(2302)));
    EXPECT_FALSE(e.complete()) << "a retry is no answer";
    // Asking uses up the round's single resend, so the same question gets a different answer the
    // second time.
    EXPECT_TRUE(e.resend_now(host));
    EXPECT_FALSE(e.resend_now(host)) << "once a round";
    // A newly sent query opens the next round and allows one more resend to the host.
    e.sent(nonce + 2, now);
    EXPECT_TRUE(e.resend_now(host));
}

}  // namespace
}  // namespace platform::dplay
