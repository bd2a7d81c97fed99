// Hosts and clients on machines of their own: network namespaces made by
// the test. Two joined by a veth pair chat, then one side's network is cut;
// on a local network of three, a client finds both hosts by broadcast.
#include "net_test_support.h"

#include <chat_test_support/child_process.h>
#include <chat_test_support/lan.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace nettest {
namespace {

using chat_test::ChildProcess;
using chat_test::Console;

const std::string probe = NET_PROBE_PATH;

// Two namespaces joined by a veth pair: 198.18.0.1 (host) and 198.18.0.2.
class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        const std::string id = std::to_string(::getpid());
        host_ns = "dp8h" + id;
        client_ns = "dp8c" + id;
        const std::string commands[] = {
            "ip netns add " + host_ns,
            "ip netns add " + client_ns,
            "ip link add vh" + id + " netns " + host_ns + " type veth peer name vc" + id + " netns " + client_ns,
            "ip -n " + host_ns + " addr add 198.18.0.1/30 dev vh" + id,
            "ip -n " + client_ns + " addr add 198.18.0.2/30 dev vc" + id,
            "ip -n " + host_ns + " link set vh" + id + " up",
            "ip -n " + client_ns + " link set vc" + id + " up",
            "ip -n " + host_ns + " link set lo up",
            "ip -n " + client_ns + " link set lo up",
        };
        for (const std::string& c : commands) {
            ASSERT_EQ(std::system((c + " 2>&1").c_str()), 0) << c;
        }
        made = true;
    }
    void TearDown() override
    {
        client.reset();
        host.reset();
        if (made) {
            // A namespace left behind outlives the test: say so.
            EXPECT_EQ(std::system(("ip netns del " + host_ns).c_str()), 0);
            EXPECT_EQ(std::system(("ip netns del " + client_ns).c_str()), 0);
        }
    }

    std::vector<std::string> In(const std::string& ns, std::vector<std::string> command)
    {
        command.insert(command.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
        return command;
    }

    // The host in its namespace, a client joined to it from the other, and
    // a word from the client heard.
    void Chat()
    {
        host = std::make_unique<ChildProcess>(In(host_ns, {probe, "host"}), Console::Pipes);
        ASSERT_TRUE(host->Started()) << host->StartError();
        ASSERT_TRUE(host->WaitForOutput("hosting")) << host->Output() << host->ErrorOutput();
        client = std::make_unique<ChildProcess>(In(client_ns, {probe, "join", "198.18.0.1"}), Console::Pipes);
        ASSERT_TRUE(client->Started()) << client->StartError();
        ASSERT_TRUE(client->WaitForOutput("joined")) << client->Output() << client->ErrorOutput();
        ASSERT_TRUE(client->Type("say across\n"));
        ASSERT_TRUE(host->WaitForOutput("heard across"));
    }

    // Takes one side's link down: from then on it sends and hears nothing,
    // and nothing tells the other side so.
    void Cut(const std::string& ns, const std::string& link)
    {
        ASSERT_EQ(std::system(("ip -n " + ns + " link set " + link + std::to_string(::getpid()) + " down").c_str()), 0);
    }

    std::string host_ns;
    std::string client_ns;
    bool made = false;
    std::unique_ptr<ChildProcess> host;
    std::unique_ptr<ChildProcess> client;
};

TEST_F(NamespaceTest, HostAndClientOnTwoMachinesChatAndACutNetworkEndsTheSession)
{
    ASSERT_NO_FATAL_FAILURE(Chat());
    ASSERT_TRUE(host->Type("say back\n"));
    ASSERT_TRUE(client->WaitForOutput("heard back"));

    ASSERT_NO_FATAL_FAILURE(Cut(host_ns, "vh"));
    EXPECT_TRUE(client->WaitForOutput("ended 0x80158630", 20s)) << client->Output();
    ASSERT_TRUE(client->Type("say nobody\n"));
    EXPECT_TRUE(client->WaitForOutput("say failed 0x80158480")) << client->Output();
    ASSERT_TRUE(client->Type("quit\n"));
    EXPECT_TRUE(client->WaitForOutput("closed"));
    EXPECT_EQ(client->WaitForExit().code, 0);
}

// What crosses the wire between the two machines, captured on the host's
// side of the link: the session's frames are there, its words are not.
TEST_F(NamespaceTest, ACaptureOfAChatShowsNoWordInTheClear)
{
    const std::string capture = "/tmp/dp8-capture-" + std::to_string(::getpid()) + ".pcap";
    ChildProcess tcpdump(In(host_ns, {"/usr/bin/tcpdump", "--immediate-mode", "-i", "vh" + std::to_string(::getpid()), "-U", "-s", "0",
                                      "-w", capture, "tcp"}),
                         Console::Pipes);
    ASSERT_TRUE(tcpdump.Started()) << tcpdump.StartError();
    ASSERT_TRUE(tcpdump.WaitForErrorOutput("listening on")) << tcpdump.ErrorOutput();

    ASSERT_NO_FATAL_FAILURE(Chat());
    const std::string secret_there = "whisper-4b1d9e", secret_back = "reply-8c2f07";
    ASSERT_TRUE(client->Type("say " + secret_there + "\n"));
    ASSERT_TRUE(host->WaitForOutput("heard " + secret_there));
    ASSERT_TRUE(host->Type("say " + secret_back + "\n"));
    ASSERT_TRUE(client->WaitForOutput("heard " + secret_back));
    ASSERT_TRUE(client->Type("quit\n"));
    EXPECT_EQ(client->WaitForExit().code, 0);

    ::kill(tcpdump.Pid(), SIGINT);
    EXPECT_TRUE(tcpdump.WaitForExit().exited);
    std::ifstream in(capture, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(capture.c_str());
    // Sealed data frames went by ("D8", version 3, type 4)...
    EXPECT_NE(bytes.find(std::string("\x44\x38\x03\x04", 4)), std::string::npos) << bytes.size() << " bytes captured";
    // ...and not one of the words typed, either way.
    for (const std::string& word : {std::string("across"), secret_there, secret_back}) {
        EXPECT_EQ(bytes.find(word), std::string::npos) << word;
    }
}

// A client sends nothing while its user is quiet, so the host learns of a
// client whose network is gone from its own kernel: the keepalives it sends
// stay unacknowledged.
TEST_F(NamespaceTest, AClientWhoseNetworkIsCutIsEndedByTheHost)
{
    ASSERT_NO_FATAL_FAILURE(Chat());
    ASSERT_NO_FATAL_FAILURE(Cut(client_ns, "vc"));
    // A keepalive within 4 s, then 15 s unacknowledged.
    EXPECT_TRUE(host->WaitForOutput("gone ", 30s)) << host->Output();
    ASSERT_TRUE(host->Type("quit\n"));
    EXPECT_EQ(host->WaitForExit().code, 0);
    ASSERT_TRUE(client->Type("quit\n"));
    EXPECT_EQ(client->WaitForExit().code, 0);
}

// Two hosts and a client on one bridge: 198.18.0.1 and .2 host, .3 asks.
class LanTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        const std::string id = std::to_string(::getpid());
        for (const char* role : {"a", "b", "c"}) {
            const std::string name = "dp8l" + std::string(role) + id;
            ASSERT_EQ(std::system(("ip netns add " + name + " && ip -n " + name + " link set lo up").c_str()), 0);
            machines.push_back(name);
        }
        lan = std::make_unique<chat_test::Lan>(machines);
        ASSERT_TRUE(lan->Ready()) << lan->Error();
    }
    void TearDown() override
    {
        lan.reset();
        for (const std::string& name : machines) {
            EXPECT_EQ(std::system(("ip netns del " + name).c_str()), 0);
        }
    }

    std::vector<std::string> In(std::size_t machine, std::vector<std::string> command)
    {
        command.insert(command.begin(), {"/usr/sbin/ip", "netns", "exec", machines[machine]});
        return command;
    }

    std::vector<std::string> machines;
    std::unique_ptr<chat_test::Lan> lan;
};

TEST_P(LanTest, ABroadcastAddressFindsEveryHostWhichAnswersFromItsOwnAddress)
{
    ChildProcess first(In(0, {probe, "host"}), Console::Pipes);
    ChildProcess second(In(1, {probe, "host"}), Console::Pipes);
    ASSERT_TRUE(first.WaitForOutput("hosting")) << first.Output() << first.ErrorOutput();
    ASSERT_TRUE(second.WaitForOutput("hosting")) << second.Output() << second.ErrorOutput();

    ChildProcess client(In(2, {probe, "join", GetParam()}), Console::Pipes);
    ASSERT_TRUE(client.WaitForOutput("joined")) << client.Output() << client.ErrorOutput();
    EXPECT_NE(client.Output().find("answer " + chat_test::Lan::Address(0) + "\n"), std::string::npos)
        << client.Output();
    EXPECT_NE(client.Output().find("answer " + chat_test::Lan::Address(1) + "\n"), std::string::npos)
        << client.Output();

    // The probe joins the first host that answered: either of the two.
    ASSERT_TRUE(client.Type("say lan\n"));
    ASSERT_TRUE(client.WaitForOutput("said"));
    ASSERT_TRUE(client.Type("quit\n"));
    EXPECT_EQ(client.WaitForExit().code, 0);
    for (ChildProcess* host : {&first, &second}) {
        ASSERT_TRUE(host->Type("quit\n"));
        EXPECT_EQ(host->WaitForExit().code, 0);
    }
    const bool firstHeard = first.Output().find("heard lan") != std::string::npos;
    const bool secondHeard = second.Output().find("heard lan") != std::string::npos;
    EXPECT_NE(firstHeard, secondHeard) << first.Output() << second.Output();
}

INSTANTIATE_TEST_SUITE_P(DirectedAndLimited, LanTest, ::testing::Values(chat_test::Lan::broadcast, "255.255.255.255"),
    [](const ::testing::TestParamInfo<const char*>& row) {
        return std::string(row.index == 0 ? "SubnetBroadcast" : "AllOnes");
    });

}  // namespace
}  // namespace nettest
