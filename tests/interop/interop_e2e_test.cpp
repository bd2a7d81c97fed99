// The real programs against a peer on another Noise implementation
// (noise_peer.py, python3-dissononce), written from docs/protocol.md alone:
// it joins the host program, whose console shows its word, and it hosts
// for the client program; a word crosses each way, byte for byte as the
// programs show any other.
#include "e2e_support.h"

#include <chat/application.h>

#include <cstdio>

namespace e2e {
namespace {

const std::string python = "/usr/bin/python3";
const std::string peer = NOISE_PEER_PATH;

std::string ChatGuid()
{
    const GUID& g = ChatApplicationGuid;
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

class InteropTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(network.Ready()) << "could not make a network namespace"; }

    Network network;
};

TEST_F(InteropTest, APeerOnAnotherNoiseImplementationChatsWithTheHostProgram)
{
    auto host = StartHost(network, "room");
    ASSERT_FALSE(HasFailure());
    auto joiner =
        network.Start({python, peer, "join", "2302", ChatGuid(), "--utf16", "--say", "from-python"}, Console::Pipes);
    ASSERT_TRUE(joiner->Started()) << joiner->StartError();
    EXPECT_TRUE(Sees(*host, Word(ServerText::receivedWord, "from-python"))) << joiner->Output();
    ASSERT_TRUE(SendsWord(*host, hostTexts, "to-python"));
    EXPECT_TRUE(joiner->WaitForOutput("heard to-python\n")) << joiner->Output();
    EXPECT_EQ(joiner->WaitForExit().code, 0) << joiner->Output();
    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
}

TEST_F(InteropTest, TheClientProgramChatsWithAHostOnAnotherNoiseImplementation)
{
    auto hoster =
        network.Start({python, peer, "host", "2302", ChatGuid(), "--utf16", "--say", "to-client"}, Console::Pipes);
    ASSERT_TRUE(hoster->Started()) << hoster->StartError();
    ASSERT_TRUE(hoster->WaitForOutput("ready\n")) << hoster->Output();
    auto client = StartClient(network, "127.0.0.1");
    ASSERT_FALSE(HasFailure()) << hoster->Output();
    ASSERT_TRUE(SendsWord(*client, clientTexts, "from-client"));
    EXPECT_TRUE(hoster->WaitForOutput("heard from-client\n")) << hoster->Output();
    EXPECT_TRUE(Sees(*client, Word(ClientText::receivedWord, "to-client")));
    ASSERT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));
    EXPECT_EQ(hoster->WaitForExit().code, 0) << hoster->Output();
}

}  // namespace
}  // namespace e2e
