// Host and client on two machines: two network namespaces made by the test,
// joined by a veth pair, 198.18.0.1 the host's and 198.18.0.2 the client's.
#include "e2e_support.h"

namespace e2e {
namespace {

class AcrossHostsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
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
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(SendsWord(*client, clientTexts, "across"));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, "across")));

    // The client's user has typed half a word when the host's word arrives.
    ASSERT_TRUE(Types(*client, "2\n"));
    ASSERT_TRUE(Sees(*client, Shown(ClientText::sendPrompt)));
    ASSERT_TRUE(Types(*client, "\xA6\xA8"));  // 成
    ASSERT_TRUE(Sees(*client, "\xA6\xA8"));
    ASSERT_TRUE(SendsWord(*host, hostTexts, "back"));
    ASSERT_TRUE(Sees(*client, Word(ClientText::receivedWord, "back")));
    ASSERT_TRUE(Types(*client, "\xA5\x5C\n"));  // 功
    ASSERT_TRUE(Sees(*client, Shown(ClientText::menu)));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, "\xA6\xA8\xA5\x5C")));

    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
    ASSERT_TRUE(Sees(*client, Shown(ClientText::sessionEnded)));
    ASSERT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));

    EXPECT_TRUE(Showed(*host,
        HostStart() + Word(ServerText::receivedWord, "across") + WordSent(hostTexts) +
            Word(ServerText::receivedWord, "\xA6\xA8\xA5\x5C")));
    EXPECT_TRUE(Showed(*client,
        Shown(ClientText::hostAddressPrompt) + "198.18.0.1\r\n" + Shown(ClientText::connected) +
            Shown(ClientText::menu) + "2\r\n" + Shown(ClientText::sendPrompt) + "across\r\n" + Shown(ClientText::menu) +
            "2\r\n" + Shown(ClientText::sendPrompt) + "\xA6\xA8" + Word(ClientText::receivedWord, "back") +
            "\xA5\x5C\r\n" + Shown(ClientText::menu) + Shown(ClientText::sessionEnded) + "1\r\n"));
}

}  // namespace
}  // namespace e2e
