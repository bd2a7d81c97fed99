// Every bound the layer promises, tried the cheapest way an attacker would:
// the smallest frames as fast as they go, a handler that never returns, a
// flood of silent connections under a low descriptor limit, and a console
// nobody reads while hundreds of players talk. Each attack runs against the
// real programs in a network namespace of its own, with a hostile peer
// speaking the protocol over plain sockets, and asserts the bound itself.
#include "e2e_support.h"

#include <chat_test_support/sanitizers.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string hostilePath = HOSTILE_PEER_PATH;
constexpr std::size_t MiB = 1024 * 1024;

// Under the address sanitizer resident memory says nothing about the
// layer's bounds; the attacks still run there, for the memory errors they
// might find.
constexpr bool memoryMeasurable = !chat_test::addressSanitized;

// A memory figure asserted only where it means something.
std::size_t Measured(std::size_t bytes) { return memoryMeasurable ? bytes : 0; }

// Resident memory of a process, from the kernel's own account.
std::size_t ResidentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// Whether a peer has printed `text` yet, without waiting.
bool Printed(ChildProcess& peer, const char* text)
{
    peer.Drain();
    return peer.Output().find(text) != std::string::npos;
}

// Samples a program's memory until `peer` has printed `until` (or has ended
// without it, or ten minutes have gone), reading the program's output
// meanwhile (a user whose terminal keeps up), unless told not to.
struct MemoryTrace {
    std::vector<std::size_t> samples;

    void Follow(ChildProcess& program, bool read, ChildProcess& peer, const char* until)
    {
        FollowWhile(program, read, [&] { return !Printed(peer, until) && peer.Running(); });
    }

    // The same while `running` holds, for ten minutes at the most.
    template <class Running>
    void FollowWhile(ChildProcess& program, bool read, Running running)
    {
        const auto limit = std::chrono::steady_clock::now() + 10min;
        while (running() && std::chrono::steady_clock::now() < limit) {
            samples.push_back(ResidentBytes(program.Pid()));
            if (read) {
                program.Drain();
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    std::size_t Peak() const { return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()); }
    std::size_t GrowthFrom(std::size_t before) const { return Peak() > before ? Peak() - before : 0; }
    // The peak of the last half against the peak of the half before: what a
    // queue that is bounded, but not freed as it goes, keeps adding.
    std::size_t LateGrowth() const
    {
        if (samples.size() < 4) {
            return 0;
        }
        const auto half = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
        const std::size_t early = *std::max_element(samples.begin(), half);
        const std::size_t late = *std::max_element(half, samples.end());
        return late > early ? late - early : 0;
    }
};


std::string Field(const std::string& output, const std::string& name)
{
    std::istringstream words(output);
    std::string word;
    while (words >> word) {
        if (word == name && words >> word) {
            return word;
        }
    }
    return {};
}

// Named by the build, so that the short and the long form can run side by side.
class BOUNDS_SUITE : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!network.Own()) {
            GTEST_SKIP() << "needs a network namespace of its own (root)";
        }
        ASSERT_TRUE(network.Ready());
    }

    // The host program under a terminal, session named, waiting.
    std::unique_ptr<ChildProcess> StartHostProgram(std::vector<std::string> command = {serverPath})
    {
        auto host = network.Start(std::move(command), Console::Terminal);
        EXPECT_TRUE(host->Started()) << host->StartError();
        EXPECT_TRUE(Sees(*host, Shown(ServerText::sessionNamePrompt)));
        EXPECT_TRUE(Types(*host, "room\n"));
        EXPECT_TRUE(Sees(*host, Shown(ServerText::hostWaiting) + Shown(ServerText::menu)));
        return host;
    }

    // A hostile peer from `from`, another machine on loopback.
    std::unique_ptr<ChildProcess> HostileFrom(const std::string& from, std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"/usr/bin/env", "HOSTILE_FROM=" + from});
        return Hostile(std::move(arguments), false);
    }

    std::unique_ptr<ChildProcess> Hostile(std::vector<std::string> arguments, bool path = true)
    {
        if (path) {
            arguments.insert(arguments.begin(), hostilePath);
        } else {
            arguments.insert(arguments.begin() + 2, hostilePath);
        }
        auto peer = network.Start(std::move(arguments), Console::Pipes);
        EXPECT_TRUE(peer->Started()) << peer->StartError();
        return peer;
    }

    Network network;
};

// The long form of the fault suite streams for longer, and tries more.
constexpr int floodSeconds = FLOOD_SECONDS;
constexpr int joinTries = FLOOD_SECONDS > 10 ? 100 : 20;
constexpr int realClientTries = FLOOD_SECONDS > 10 ? 20 : 2;

// A program that read a flood of one-byte frames while it went on: its
// memory grew little and stopped growing.
void ExpectFlatUnderFlood(const char* who, ChildProcess& flood, const MemoryTrace& trace, std::size_t before)
{
    const long frames = std::stol("0" + Field(flood.Output(), "flooded"));
    EXPECT_GT(frames, 10000) << flood.Output();
    EXPECT_LT(Measured(trace.GrowthFrom(before)), 32 * MiB) << who << ", frames " << frames;
    EXPECT_LT(Measured(trace.LateGrowth()), 4 * MiB) << who;
    std::printf("[ figure ] %s: %ld one-byte frames in %d s, memory %zu KiB before, peak growth %zu KiB, late %zu KiB\n",
                who, frames, floodSeconds, before / 1024, trace.GrowthFrom(before) / 1024, trace.LateGrowth() / 1024);
}

TEST_F(BOUNDS_SUITE, AHostReadingNormallyStaysFlatWhileAPlayerStreamsOneByteFrames)
{
    auto host = StartHostProgram();
    const std::size_t before = ResidentBytes(host->Pid());
    auto flood = Hostile({"flood", "2302", std::to_string(floodSeconds)});
    MemoryTrace trace;
    trace.Follow(*host, true, *flood, "flooded ");
    host->Drain();
    ExpectFlatUnderFlood("host", *flood, trace, before);
    EXPECT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
}

TEST_F(BOUNDS_SUITE, AClientStaysFlatWhileAHostileHostStreamsOneByteFrames)
{
    auto hostile = Hostile({"host", std::to_string(floodSeconds)});
    ASSERT_TRUE(Sees(*hostile, "hosting "));
    auto client = network.Start({clientPath}, Console::Terminal);
    ASSERT_TRUE(Sees(*client, Shown(ClientText::hostAddressPrompt)));
    ASSERT_TRUE(Types(*client, "127.0.0.1\n"));
    ASSERT_TRUE(Sees(*client, Shown(ClientText::connected)));
    const std::size_t before = ResidentBytes(client->Pid());
    MemoryTrace trace;
    trace.Follow(*client, true, *hostile, "flooded ");
    ExpectFlatUnderFlood("client", *hostile, trace, before);
    EXPECT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));
}

TEST_F(BOUNDS_SUITE, AHostWhoseConsoleIsNotReadHoldsAFewMiBForAFloodingPlayer)
{
    // Nothing reads the host's terminal: its handler blocks printing the first
    // words, so what the player sends can only queue.
    auto host = StartHostProgram();
    const std::size_t before = ResidentBytes(host->Pid());
    auto flood = Hostile({"flood", "2302", std::to_string(floodSeconds)});
    MemoryTrace trace;
    trace.Follow(*host, false, *flood, "flooded ");
    EXPECT_LT(Measured(trace.GrowthFrom(before)), 8 * MiB) << flood->Output();
    std::printf("[ figure ] console not read: %s frames sent, peak growth %zu KiB\n", Field(flood->Output(), "flooded").c_str(),
                (trace.GrowthFrom(before)) / 1024);
    EXPECT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
}

class LIMITS_SUITE : public BOUNDS_SUITE, public ::testing::WithParamInterface<int> {};

// The real client program: typed the host's address, joined, left.
::testing::AssertionResult RealClientJoins(Network& network)
{
    auto client = network.Start({clientPath}, Console::Terminal);
    const bool joined = Sees(*client, Shown(ClientText::hostAddressPrompt)) && Types(*client, "127.0.0.1\n") &&
                        Sees(*client, Shown(ClientText::connected));
    if (Types(*client, "1\n") && EndsWithZero(*client) && joined) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the client showed " << chat_test::Escaped(client->Output());
}

// A host program under a descriptor limit (0: the machine's own).
std::vector<std::string> Limited(int limit)
{
    if (limit == 0) {
        return {serverPath};
    }
    const std::string n = std::to_string(limit);
    return {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, serverPath};
}

TEST_P(LIMITS_SUITE, RealClientsJoinThroughASilentFloodOfConnections)
{
    const int limit = GetParam();
    if (chat_test::addressSanitized && limit != 0) {
        // Its runtime takes descriptors of its own and the host closes the
        // ones it pushes out several times slower: on two cores a join from
        // another address was shed. The limits are the shipped build's to test.
        GTEST_SKIP() << "a descriptor limit under the address sanitizer";
    }
    auto host = StartHostProgram(Limited(limit));
    auto silent = Hostile({"silent", "2302", "1500"});
    ASSERT_TRUE(Sees(*silent, "open 1500"));
    // While the flood holds its connections, and more of it comes: joins
    // as the protocol's own peer makes them, from the flooding address and
    // from another, then the real client program.
    auto more = Hostile({"silent", "2302", "1500"});
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        auto joins = HostileFrom(from, {"joins", "2302", std::to_string(joinTries)});
        ASSERT_TRUE(Sees(*joins, "refused ")) << joins->Output();
        EXPECT_TRUE(joins->WaitForExit().exited);
        EXPECT_EQ(Field(joins->Output(), "refused"), "0") << "from " << from << ": " << joins->Output();
        std::printf("[ figure ] ulimit -n %d, a silent flood from 127.0.0.1: from %s, %s of %d joins admitted\n",
                    limit, from, Field(joins->Output(), "joins").c_str(), joinTries);
    }
    for (int i = 0; i < realClientTries; ++i) {
        EXPECT_TRUE(RealClientJoins(network)) << "try " << i;
    }
    ASSERT_TRUE(silent->EndInput());
    ASSERT_TRUE(more->EndInput());
    EXPECT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
}

INSTANTIATE_TEST_SUITE_P(Limits, LIMITS_SUITE, ::testing::Values(512, 256, 0),
                         [](const auto& limit) {
                             return limit.param == 0 ? std::string("default") : "ulimit" + std::to_string(limit.param);
                         });

#if FLOOD_SECONDS > 10
TEST_F(BOUNDS_SUITE, FramesThatNeverArriveWholeCostTheHostLittleWhileAnotherPlayerChats)
{
    // 2000 players from four addresses, each a byte short of a 64 KiB word:
    // 128 MiB that no frame of theirs will ever make whole. Sent in one
    // write, loopback carries it in a segment or two; sent in pieces, as
    // an Ethernet would, it comes in many.
    const struct {
        const char* how;
        int piece;
    } sendings[] = {{"in one write", 0}, {"in 1448-byte segments", 1448}};
    constexpr int perAddress = 500;
    for (const auto& sending : sendings) {
        SCOPED_TRACE(sending.how);
        auto host = StartHostProgram(Limited(4096));
        const std::size_t before = ResidentBytes(host->Pid());
        std::vector<std::unique_ptr<ChildProcess>> holders;
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
            holders.push_back(HostileFrom(
                from, {"partial", "2302", std::to_string(perAddress), "30", std::to_string(sending.piece)}));
        }
        MemoryTrace trace;
        trace.FollowWhile(*host, true, [&] {
            std::size_t sent = 0;
            for (auto& h : holders) {
                sent += Printed(*h, "partial ") || !h->Running();
            }
            return sent < holders.size();
        });
        for (auto& h : holders) {
            EXPECT_EQ(Field(h->Output(), "partial"), std::to_string(perAddress)) << h->Output();
        }
        // While they hold them: a client joins, and its word reaches the host.
        auto client = network.Start({clientPath}, Console::Terminal);
        ASSERT_TRUE(Sees(*client, Shown(ClientText::hostAddressPrompt)));
        ASSERT_TRUE(Types(*client, "127.0.0.1\n"));
        ASSERT_TRUE(Sees(*client, Shown(ClientText::connected)));
        ASSERT_TRUE(SendsWord(*client, clientTexts, "beside"));
        EXPECT_TRUE(Sees(*host, Word(ServerText::receivedWord, "beside")));
        const auto until = std::chrono::steady_clock::now() + 5s;
        trace.FollowWhile(*host, true, [&] { return std::chrono::steady_clock::now() < until; });
        EXPECT_LT(Measured(trace.GrowthFrom(before)), 64 * MiB);
        long held = 0;
        for (auto& h : holders) {
            ASSERT_TRUE(Sees(*h, "held ", 60s)) << h->Output();
            held += std::stol("0" + Field(h->Output(), "held"));
        }
        std::printf("[ figure ] %d players each a byte short of a 64 KiB frame sent %s: host memory %zu MiB before, "
                    "growth %zu MiB; %ld of them still held\n",
                    perAddress * 4, sending.how, before / MiB, trace.GrowthFrom(before) / MiB, held);
        EXPECT_TRUE(Types(*client, "1\n"));
        EXPECT_TRUE(EndsWithZero(*client));
        EXPECT_TRUE(Types(*host, "1\n"));
        EXPECT_TRUE(EndsWithZero(*host));
    }
}
#endif

TEST_F(BOUNDS_SUITE, OneAddressTakesNoMoreThanItsShareOfThePlayerSlots)
{
    // 512 descriptors leave about 340 player slots; half of them for one address.
    auto host = StartHostProgram(Limited(512));
    auto hoard = HostileFrom("127.0.0.2", {"hoard", "2302", "400"});
    ASSERT_TRUE(Sees(*hoard, "hoarded ", 60s)) << hoard->Output();
    const long hoarded = std::stol("0" + Field(hoard->Output(), "hoarded"));
    EXPECT_GT(hoarded, 100) << hoard->Output();
    EXPECT_LE(hoarded, 200) << hoard->Output();
    EXPECT_GT(std::stol("0" + Field(hoard->Output(), "refused")), 0) << hoard->Output();
    std::printf("[ figure ] ulimit -n 512: one address held %ld player slots of 400 asked\n", hoarded);
    // While it holds them, another address still gets in.
    EXPECT_TRUE(RealClientJoins(network));
    ASSERT_TRUE(hoard->EndInput());
    EXPECT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
}

TEST_F(BOUNDS_SUITE, AMachineFullOfFourAddressesPlayersStillTakesAFifthAddress)
{
    // 256 descriptors leave about 150 player slots: four addresses asking
    // for 60 each, all silent and never reading, fill them (and share them
    // out among themselves as they do).
    auto host = StartHostProgram(Limited(256));
    std::vector<std::unique_ptr<ChildProcess>> hoards;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        hoards.push_back(HostileFrom(from, {"hoard", "2302", "60"}));
    }
    long hoarded = 0;
    long refused = 0;
    for (auto& hoard : hoards) {
        ASSERT_TRUE(Sees(*hoard, "hoarded ", 60s)) << hoard->Output();
        hoarded += std::stol("0" + Field(hoard->Output(), "hoarded"));
        refused += std::stol("0" + Field(hoard->Output(), "refused"));
    }
    EXPECT_GT(refused, 0) << "the session was full";
    // The real client, from a fifth address, takes a slot from one of them.
    const bool joined = RealClientJoins(network);
    EXPECT_TRUE(joined);
    std::printf("[ figure ] ulimit -n 256: four addresses admitted %ld times (%ld refused, some pushed out again "
                "by the others); a fifth then %s\n",
                hoarded, refused, joined ? "joined" : "was refused");
    for (auto& hoard : hoards) {
        ASSERT_TRUE(hoard->EndInput());
    }
    EXPECT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
}

// Nothing reads the host's terminal from here: the first word's handler
// blocks printing it, and every word after waits for it. 100 players talk,
// so that the console stays stalled for the whole attack.
class STALLED_SUITE : public BOUNDS_SUITE {
protected:
    std::unique_ptr<ChildProcess> StalledHost(std::vector<std::string> command = {serverPath}, int players = 100)
    {
        auto host = StartHostProgram(std::move(command));
        talking = Hostile({"players", "2302", std::to_string(players), "30"});
        EXPECT_TRUE(Sees(*talking, "joined " + std::to_string(players))) << talking->Output();
        std::this_thread::sleep_for(1s);
        return host;
    }

    // A join from another address and a discovery answer, both in time.
    void StillServes()
    {
        auto join = HostileFrom("127.0.0.2", {"join", "2302"});
        EXPECT_TRUE(Sees(*join, "joined ")) << join->Output();
        auto query = Hostile({"query", "2302"});
        EXPECT_TRUE(Sees(*query, "answered ")) << query->Output();
    }

    // Every word queued while the console was stalled is printed first:
    // up to the handler budget's worth, slow under the sanitizers and on a
    // busy machine.
    void Leave(ChildProcess& host)
    {
        EXPECT_TRUE(host.Type("1\n", 60s));
        EXPECT_TRUE(EndsWithZeroOncePrinted(host));
    }

    std::unique_ptr<ChildProcess> talking;
};

TEST_F(STALLED_SUITE, JoinsAndQueriesGoOnWhileJoinersThatSpeakAtOnceKeepComing)
{
    // Each joins, says a word as soon as it is in, and leaves: words behind
    // a join's own handler calls once took every control thread.
    auto host = StalledHost();
    auto churn = Hostile({"churn", "2302", "5", "2", "1"});
    ASSERT_TRUE(Sees(*churn, "churned ", 30s)) << churn->Output();
    EXPECT_GT(std::stol("0" + Field(churn->Output(), "churned")), 100) << churn->Output();
    StillServes();
    std::printf("[ figure ] console stalled: %s joins that spoke at once, then a join and a query answered\n",
                Field(churn->Output(), "churned").c_str());
    Leave(*host);
}

TEST_F(STALLED_SUITE, WhateverComesAndGoesTheHostHoldsNoMoreThanItsHandlerBudget)
{
    auto host = StalledHost();
    const std::size_t before = ResidentBytes(host->Pid());
    // Under each connection's own mark (three 64 KiB words), so that only
    // the budget for all of them together can hold them back.
    auto churn = Hostile({"churn", "2302", std::to_string(floodSeconds + 6), "65536", "3"});
    MemoryTrace trace;
    trace.Follow(*host, false, *churn, "churned ");
    EXPECT_LT(Measured(trace.GrowthFrom(before)), 64 * MiB) << churn->Output();
    StillServes();
    std::printf("[ figure ] console stalled, %s joins of three 64 KiB words: host memory %zu MiB before, growth %zu MiB\n",
                Field(churn->Output(), "churned").c_str(), before / MiB, trace.GrowthFrom(before) / MiB);
    Leave(*host);
}

TEST_F(STALLED_SUITE, PlayersThatLeaveWhileTheHostIsNotReadingThemFreeTheirSlots)
{
    // 256 descriptors leave about 150 player slots. Each joiner sends more
    // than its connection's mark and leaves: its connection is no longer
    // read when its peer ends, and must still give its slot back.
    // Fewer talking: one address holds half the slots at most.
    auto host = StalledHost(Limited(256), 40);
    auto churn = Hostile({"churn", "2302", "10", "65536", "5", "400"});
    ASSERT_TRUE(Sees(*churn, "churned ", 30s)) << churn->Output();
    EXPECT_GT(std::stol("0" + Field(churn->Output(), "refused")), 0) << "its address's share was reached";
    // From the same address, once those who left have had their time.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    auto joins = Hostile({"joins", "2302", "20"});
    ASSERT_TRUE(Sees(*joins, "refused ")) << joins->Output();
    EXPECT_EQ(Field(joins->Output(), "refused"), "0") << joins->Output();
    std::printf("[ figure ] ulimit -n 256, console stalled: %s joiners left unread (%s refused), then %s joins\n",
                Field(churn->Output(), "churned").c_str(), Field(churn->Output(), "refused").c_str(),
                Field(joins->Output(), "joins").c_str());
    Leave(*host);
}

TEST_F(BOUNDS_SUITE, AStalledConsoleStopsNoJoinNoDiscoveryAnswerAndNoKeepalive)
{
    auto host = StartHostProgram();
    // From here nobody reads the host's terminal: 200 players talking fill it,
    // and every handler printing a word blocks. The players stay longer
    // than the silence timeout, so a host that stopped its keepalives or
    // took blocked readers for silent ones would drop them.
    constexpr int players = 200;
    auto talking = Hostile({"players", "2302", std::to_string(players), "11"});
    ASSERT_TRUE(Sees(*talking, "joined " + std::to_string(players)));
    const std::size_t joinedAt = ResidentBytes(host->Pid());
    std::this_thread::sleep_for(2s);  // let the words pile up behind the console

    for (int i = 0; i < 3; ++i) {
        auto join = Hostile({"join", "2302"});
        EXPECT_TRUE(Sees(*join, "joined ")) << join->Output();
        auto query = Hostile({"query", "2302"});
        EXPECT_TRUE(Sees(*query, "answered ")) << query->Output();
        std::printf("[ figure ] console stalled, %d players talking: joined in %s ms, answered in %s ms\n", players,
                    Field(join->Output(), "joined").c_str(), Field(query->Output(), "answered").c_str());
    }
    MemoryTrace trace;
    trace.Follow(*host, false, *talking, "players ");
    ASSERT_TRUE(talking->WaitForExit().exited);
    const std::string& result = talking->Output();
    EXPECT_EQ(Field(result, "alive"), std::to_string(players)) << result;
    // Keepalives go out every 3 s when nothing else did: 11 s brings three
    // where the machine is not loaded, and the players wait on for two.
    EXPECT_GE(std::stol("0" + Field(result, "keepalives")), 2) << result;
    EXPECT_LT(Measured(trace.LateGrowth()), 16 * MiB);
    std::printf("[ figure ] host memory with the console stalled: %zu MiB after the joins, peak %zu MiB\n",
                joinedAt / MiB, trace.Peak() / MiB);

    // Reading again lets everything through; the host then leaves as usual,
    // once it has printed every word that waited.
    EXPECT_TRUE(host->Type("1\n", 60s));
    EXPECT_TRUE(EndsWithZeroOncePrinted(*host));
}

}  // namespace
}  // namespace e2e
