// Host and client on two machines: two network namespaces made by the test,
// joined by a veth pair, 198.18.0.1 the host's and 198.18.0.2 the client's.
// Then a local network: two hosts and a client on one bridge, the client
// typing the network's broadcast address.
#include "e2e_support.h"

#include <chat_test_support/lan.h>

#include <chrono>

namespace e2e {
namespace {

// Runs the real host and client programs in separate network namespaces and compares what their
// terminals show with an exact transcript. Each fixture builds its network before a test body
// starts programs in it; the body then drives both sides in lockstep, waiting for each expected
// text before typing the next input, since the final comparison depends on the order in which
// output appeared.
class AcrossHostsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a fatal assertion in SetUp keeps the test body from running, so the bodies can
        // rely on a finished network.
        if (!MayMakeNetworks()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        hostMachine = std::make_unique<Network>(UniqueName("dp8h"));
        clientMachine = std::make_unique<Network>(UniqueName("dp8c"));
        ASSERT_TRUE(hostMachine->Ready() && clientMachine->Ready());
        const std::string hostEnd = UniqueName("vh");
        const std::string clientEnd = UniqueName("vc");
        const std::string h = "ip -n " + hostMachine->Name() + " ";
        const std::string c = "ip -n " + clientMachine->Name() + " ";
        // Order matters: the pair must exist before its ends can take addresses, and both ends
        // start out down. A /30 leaves just two usable addresses, .1 and .2, one for each machine.
        const std::string commands[] = {
            "ip link add " + hostEnd + " netns " + hostMachine->Name() + " type veth peer name " + clientEnd +
                " netns " + clientMachine->Name(),
            h + "addr add 198.18.0.1/30 dev " + hostEnd,
            c + "addr add 198.18.0.2/30 dev " + clientEnd,
            h + "link set " + hostEnd + " up",
            c + "link set " + clientEnd + " up",
        };
        for (const std::string& command : commands) {
            ASSERT_TRUE(Shell(command)) << command;
        }
    }

    // Removing a namespace removes its end of the pair, and with it the other.
    std::unique_ptr<Network> hostMachine;
    std::unique_ptr<Network> clientMachine;
};

TEST_F(AcrossHostsTest, ClientOnAnotherMachineChatsWhileItsUserTypes)
{
    auto host = StartHost(*hostMachine, "lobby");
    auto client = StartClient(*clientMachine, "198.18.0.1", /*echo=*/true);
    // The start helpers hand back a process rather than a verdict, so a failure recorded inside
    // them has to stop the test here.
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(SendsWord(*client, clientTexts, "across"));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, "across")));

    // The client's user has typed half a word when the host's word arrives.
    ASSERT_TRUE(Types(*client, "2\n"));
    ASSERT_TRUE(Sees(*client, Shown(ClientText::sendPrompt)));
    ASSERT_TRUE(Types(*client, "\xA6\xA8"));  // 成
    // Waiting for the echoed half word puts it on the client's screen before the host sends, which
    // fixes its place ahead of "back" in the transcript.
    ASSERT_TRUE(Sees(*client, "\xA6\xA8"));
    ASSERT_TRUE(SendsWord(*host, hostTexts, "back"));
    ASSERT_TRUE(Sees(*client, Word(ClientText::receivedWord, "back")));
    ASSERT_TRUE(Types(*client, "\xA5\x5C\n"));  // 功
    ASSERT_TRUE(Sees(*client, Shown(ClientText::menu)));
    // The two halves arrive as one four-byte word: the message shown in between neither split nor
    // dropped what was already typed.
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, "\xA6\xA8\xA5\x5C")));

    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
    // Seen before the 1 is typed, so that the session's end precedes "1\r\n" in the transcript
    // below.
    ASSERT_TRUE(Sees(*client, Shown(ClientText::sessionEnded)));
    ASSERT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));

    EXPECT_TRUE(Showed(*host,
        HostStart() + Word(ServerText::receivedWord, "across") + WordSent(hostTexts) +
            Word(ServerText::receivedWord, "\xA6\xA8\xA5\x5C")));
    // This client was started with echo, so the typed text is part of what it shows and is spelled
    // out, each newline as CR LF.
    EXPECT_TRUE(Showed(*client,
        Shown(ClientText::hostAddressPrompt) + "198.18.0.1\r\n" + Shown(ClientText::connected) +
            Shown(ClientText::menu) + "2\r\n" + Shown(ClientText::sendPrompt) + "across\r\n" + Shown(ClientText::menu) +
            "2\r\n" + Shown(ClientText::sendPrompt) + "\xA6\xA8" + Word(ClientText::receivedWord, "back") +
            "\xA5\x5C\r\n" + Shown(ClientText::menu) + Shown(ClientText::sessionEnded) + "1\r\n"));
}

class LanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MayMakeNetworks()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        for (const char* role : {"dp8a", "dp8b", "dp8c"}) {
            machines.push_back(std::make_unique<Network>(UniqueName(role)));
            ASSERT_TRUE(machines.back()->Ready());
        }
        // The bridge is built from the namespaces' names, so all three must be ready first.
        lan = std::make_unique<chat_test::Lan>(
            std::vector<std::string>{machines[0]->Name(), machines[1]->Name(), machines[2]->Name()});
        ASSERT_TRUE(lan->Ready()) << lan->Error();
    }

    // Takes the bridge down while the namespaces still exist. It also runs after a skipped SetUp,
    // when lan is null and the reset does nothing.
    void TearDown() override { lan.reset(); }

    // Machines 0 and 1 are the hosts, machine 2 the client.
    std::vector<std::unique_ptr<Network>> machines;
    std::unique_ptr<chat_test::Lan> lan;
};

TEST_F(LanTest, ClientTypesTheBroadcastAddressAndChatsWithTheHostThatAnsweredLast)
{
    std::unique_ptr<ChildProcess> hosts[] = {StartHost(*machines[0], "east"), StartHost(*machines[1], "west")};
    auto client = StartClient(*machines[2], chat_test::Lan::broadcast);
    ASSERT_FALSE(HasFailure());

    // Both hosts answered; the client joined whichever did last.
    ASSERT_TRUE(SendsWord(*client, clientTexts, "anyone"));
    const std::string heard = Word(ServerText::receivedWord, "anyone");
    int joined = -1;
    // Either host may have been joined, so both are polled in turn, 100 ms each: 200 rounds of two
    // waits give up after about 40 seconds. The check on joined in both loops stops at the first
    // host that shows the word.
    for (int round = 0; round < 200 && joined < 0; ++round) {
        for (int i = 0; i < 2 && joined < 0; ++i) {
            if (hosts[i]->WaitForOutput(heard, std::chrono::milliseconds(100))) {
                joined = i;
            }
        }
    }
    ASSERT_GE(joined, 0) << "no host heard the client";
    ChildProcess& host = *hosts[joined];
    // With two hosts, 1 - joined is the other index: 0 gives 1, and 1 gives 0.
    ChildProcess& other = *hosts[1 - joined];

    ASSERT_TRUE(SendsWord(host, hostTexts, "here"));
    ASSERT_TRUE(Sees(*client, Word(ClientText::receivedWord, "here")));
    ASSERT_TRUE(Types(host, "1\n"));
    EXPECT_TRUE(EndsWithZero(host));
    // The client's session ends with the host it joined, even though the other host is still
    // running.
    ASSERT_TRUE(Sees(*client, Shown(ClientText::sessionEnded)));
    ASSERT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));
    ASSERT_TRUE(Types(other, "1\n"));
    EXPECT_TRUE(EndsWithZero(other));

    EXPECT_TRUE(Showed(host, HostStart() + Word(ServerText::receivedWord, "anyone") + WordSent(hostTexts)));
    // Nothing beyond its opening texts: the client's word went to the joined host alone, not to
    // the whole network.
    EXPECT_TRUE(Showed(other, HostStart()));
    EXPECT_TRUE(Showed(*client, ClientStart() + WordSent(clientTexts) + Word(ClientText::receivedWord, "here") +
                                    Shown(ClientText::sessionEnded)));
}

}  // namespace
}  // namespace e2e
