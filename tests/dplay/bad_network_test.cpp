// A host and a client on two machines joined by a wire that delays, loses
// and is cut (an emulated link of namespaces): outages of up to ten seconds
// cost lag, never the session, and what was said during one arrives after
// it, in order; a join that is never answered ends within its bound; and a
// host too far away, or behind an outage, for the usual second of asking is
// still found. The long form (label long) cuts each session again and again
// at varying points of its keepalives.
#include "net_test_support.h"

#include <chat_test_support/child_process.h>
#include <chat_test_support/emulated_link.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

namespace nettest {
namespace {

using chat_test::ChildProcess;
using chat_test::Console;
using chat_test::EmulatedLink;

const std::string probe = NET_PROBE_PATH;
constexpr int host_machine = 0;
constexpr int client_machine = 1;

struct Network {
    const char* name;
    EmulatedLink::Conditions conditions;
};
const Network clean{"clean", {}};
const Network far{"150ms", {150, 0, 0}};

class BAD_NETWORK_SUITE : public ::testing::Test {
protected:
    void Start(const EmulatedLink::Conditions& conditions)
    {
        link = std::make_unique<EmulatedLink>(conditions);
        if (::geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        ASSERT_TRUE(link->Ready()) << link->Error();
    }

    std::unique_ptr<ChildProcess> Run(int machine, std::vector<std::string> command)
    {
        command.insert(command.begin(), probe);
        auto process = std::make_unique<ChildProcess>(link->In(static_cast<std::size_t>(machine), command),
                                                      Console::Pipes);
        EXPECT_TRUE(process->Started()) << process->StartError();
        return process;
    }

    // The host on one machine, a client of it on the other, a word each way.
    void Chat()
    {
        host = Run(host_machine, {"host"});
        ASSERT_TRUE(host->WaitForOutput("hosting")) << host->Output() << host->ErrorOutput();
        client = Run(client_machine, {"join", EmulatedLink::Address(host_machine)});
        ASSERT_TRUE(client->WaitForOutput("joined")) << client->Output() << client->ErrorOutput();
        Say(*client, "hello", *host);
        Say(*host, "back", *client);
    }

    void Say(ChildProcess& from, const std::string& word, ChildProcess& to)
    {
        ASSERT_TRUE(from.Type("say " + word + "\n"));
        EXPECT_TRUE(to.WaitForOutput("heard " + word, 10s)) << to.Output();
    }

    // An outage of `length`; when `chatty`, both sides keep talking through it.
    void Outage(std::chrono::seconds length, bool chatty, int n)
    {
        ASSERT_TRUE(link->Cut()) << link->Error();
        const auto mend = std::chrono::steady_clock::now() + length;
        int words = 0;
        while (std::chrono::steady_clock::now() < mend) {
            if (chatty) {
                const std::string tag = std::to_string(n) + "." + std::to_string(words++);
                ASSERT_TRUE(client->Type("say c" + tag + "\n"));
                ASSERT_TRUE(host->Type("say h" + tag + "\n"));
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                1s, mend - std::chrono::steady_clock::now()));
        }
        ASSERT_TRUE(link->Mend()) << link->Error();
        // What was said into the outage arrives once it is over, in order.
        for (int i = 0; i < words; ++i) {
            const std::string tag = std::to_string(n) + "." + std::to_string(i);
            EXPECT_TRUE(host->WaitForOutput("heard c" + tag, 10s)) << host->Output();
            EXPECT_TRUE(client->WaitForOutput("heard h" + tag, 10s)) << client->Output();
        }
        Say(*client, "after" + std::to_string(n), *host);
        Say(*host, "after" + std::to_string(n), *client);
        EXPECT_EQ(client->Output().find("ended"), std::string::npos) << client->Output();
        EXPECT_EQ(host->Output().find("gone"), std::string::npos) << host->Output();
    }

    void Leave()
    {
        ASSERT_TRUE(client->Type("quit\n"));
        EXPECT_TRUE(client->WaitForOutput("closed"));
        ASSERT_TRUE(host->Type("quit\n"));
        EXPECT_TRUE(host->WaitForOutput("closed"));
    }

    std::unique_ptr<EmulatedLink> link;
    std::unique_ptr<ChildProcess> host;
    std::unique_ptr<ChildProcess> client;
};

struct Case {
    Network network;
    bool chatty;
    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.network.name << (c.chatty ? " chatty" : " quiet"); }
};

class BAD_NETWORK_OUTAGES : public BAD_NETWORK_SUITE, public ::testing::WithParamInterface<Case> {};

TEST_P(BAD_NETWORK_OUTAGES, OutagesOfTenSecondsCostLagNotTheSession)
{
    const Case c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.network.conditions));
    ASSERT_NO_FATAL_FAILURE(Chat());
    // Cut at varying points between the host's keepalives, and for as long
    // as the promise holds.
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    for (int n = 0; n < OUTAGE_CUTS; ++n) {
        if (n > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 4000));
        }
        ASSERT_NO_FATAL_FAILURE(Outage(n % 2 == 0 ? 10s : 5s, c.chatty, n));
    }
    Leave();
}

INSTANTIATE_TEST_SUITE_P(Networks, BAD_NETWORK_OUTAGES, ::testing::ValuesIn(OUTAGE_CASES),
                         [](const auto& c) {
                             return std::string(c.param.network.name == std::string("clean") ? "clean" : "far") +
                                    (c.param.chatty ? "_chatty" : "_quiet");
                         });

TEST_F(BAD_NETWORK_SUITE, AJoinThatIsNeverAnsweredEndsWithinItsBound)
{
    // The connection takes 300 ms to make, so Connect is waiting for it when
    // it comes: a host that answers the question for its key, accepts, and
    // then says nothing.
    ASSERT_NO_FATAL_FAILURE(Start(far.conditions));
    host = Run(host_machine, {"mute-host"});
    ASSERT_TRUE(host->WaitForOutput("hosting")) << host->Output();
    client = Run(client_machine, {"connect", EmulatedLink::Address(host_machine), "2302"});
    // After the answer's 10 s and the connection's making before them; the
    // bound is for a hang, a busy machine's reply may take longer than that.
    EXPECT_TRUE(client->WaitForOutput("failed 0x80158630", 30s)) << client->Output();
}

TEST_F(BAD_NETWORK_SUITE, AHostTooFarForTheUsualSecondOfAskingIsStillFound)
{
    // Each answer comes a second after its query: after the usual 850 ms.
    ASSERT_NO_FATAL_FAILURE(Start({500, 0, 0}));
    host = Run(host_machine, {"host"});
    ASSERT_TRUE(host->WaitForOutput("hosting"));
    client = Run(client_machine, {"join", EmulatedLink::Address(host_machine)});
    EXPECT_TRUE(client->WaitForOutput("joined", 15s)) << client->Output();
    EXPECT_TRUE(host->WaitForOutput("player"));
}

TEST_F(BAD_NETWORK_SUITE, AHostBehindAnOutageOverTheUsualSecondOfAskingIsStillFound)
{
    ASSERT_NO_FATAL_FAILURE(Start(clean.conditions));
    host = Run(host_machine, {"host"});
    ASSERT_TRUE(host->WaitForOutput("hosting"));
    ASSERT_TRUE(link->Cut());
    client = Run(client_machine, {"join", EmulatedLink::Address(host_machine)});
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(link->Mend());
    EXPECT_TRUE(client->WaitForOutput("joined", 15s)) << client->Output();
}

#if DISCOVERY_TRIES > 0
// Discovery only: a try counts when the host's answer reaches the client,
// whatever the join over the same lossy wire then makes of it.
struct Lossy {
    const char* name;
    EmulatedLink::Conditions conditions;
    int must_find;  // of DISCOVERY_TRIES
};

class DiscoveryTable : public BAD_NETWORK_SUITE, public ::testing::WithParamInterface<Lossy> {};

TEST_P(DiscoveryTable, AFarOrLossyHostIsFoundInNearlyEveryTry)
{
    const Lossy c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.conditions));
    host = Run(host_machine, {"host"});
    ASSERT_TRUE(host->WaitForOutput("hosting"));
    int found = 0;
    for (int i = 0; i < DISCOVERY_TRIES; ++i) {
        auto asking = Run(client_machine, {"join", EmulatedLink::Address(host_machine)});
        found += asking->WaitForOutput("answer ", 6s) ? 1 : 0;
        // Its join is not what is measured; the host drops what it leaves.
        ::kill(asking->Pid(), SIGKILL);
        asking->WaitForExit();
        // Within the host's per-source rate limit of 16 queries a second.
        std::this_thread::sleep_for(300ms);
    }
    std::printf("[ figure ] %s: found %d of %d\n", c.name, found, DISCOVERY_TRIES);
    EXPECT_GE(found, c.must_find);
}

INSTANTIATE_TEST_SUITE_P(Networks, DiscoveryTable,
                         ::testing::Values(Lossy{"600ms_round_trip_10pct_loss", {300, 0, 10}, 99},
                                           Lossy{"30pct_loss", {0, 0, 30}, 98}),
                         [](const auto& c) { return std::string(c.param.name); });
#endif

}  // namespace
}  // namespace nettest
