// The layer's objects against a peer on another Noise implementation
// (noise_peer.py, python3-dissononce), written from docs/protocol.md alone:
// it joins a host object, and hosts for a client object, each with and
// without a password, and a word crosses each way.
#include "net_test_support.h"

#include <chat_test_support/child_process.h>

#include <cstdio>
#include <string>
#include <vector>

namespace nettest {
namespace {

using chat_test::ChildProcess;
using chat_test::Console;
using InteropTest = LayerTest;

const std::string python = "/usr/bin/python3";
const std::string peer = NOISE_PEER_PATH;
// The same characters as the "--password" argument in PeerCommand: the layer takes UTF-16 and the
// peer's command line takes bytes, so the password is spelled twice and both places must change
// together.
constexpr const char16_t* password_text = u"open sesame";

// Prints the fields' values rather than their bytes in memory, so the text does not depend on byte
// order: {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}} gives
// 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.
std::string GuidText(const GUID& g)
{
    // 32 digits, 4 dashes and the terminator take 37 of the 40 bytes.
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

std::vector<std::string> PeerCommand(const std::string& mode, std::uint16_t port, bool with_password,
                                     const std::string& say)
{
    std::vector<std::string> command{python, peer, mode, std::to_string(port), GuidText(TestApplication), "--say", say};
    if (with_password) {
        command.insert(command.end(), {"--password", "open sesame"});
    }
    return command;
}

TEST_F(InteropTest, APeerOnAnotherNoiseImplementationJoinsAHostObject)
{
    // Each pass makes its own host and peer and drops both at its end, so the second pass can host
    // on the same port. A failed ASSERT leaves the whole test, not just the pass.
    for (const bool with_password : {false, true}) {
        SCOPED_TRACE(with_password ? "with a password" : "without a password");
        Host host(TestApplication, u"chat", 0, with_password ? password_text : nullptr);
        ASSERT_EQ(host.hosted, S_OK);
        ChildProcess joiner(PeerCommand("join", TestPortBase(), with_password, "from python"), Console::Pipes);
        ASSERT_TRUE(joiner.Started()) << joiner.StartError();
        // Python's start, its query and its join: bounded, not timed.
        ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_RECEIVE, 1, 60s)) << joiner.Output();
        EXPECT_EQ(Text(host.recorder.Of(DPN_MSGID_RECEIVE).front()), "from python");
        // Sent only after the peer's word has arrived, which shows that the peer is in the session
        // and there is someone to hear the broadcast.
        ASSERT_EQ(host.Broadcast("to python"), S_OK);
        EXPECT_TRUE(joiner.WaitForOutput("heard to python\n")) << joiner.Output();
        EXPECT_EQ(joiner.WaitForExit().code, 0) << joiner.Output();
    }
}

TEST_F(InteropTest, AClientObjectJoinsAHostOnAnotherNoiseImplementation)
{
    // The sum is an int, hence the cast back to a port's width.
    const auto port = static_cast<std::uint16_t>(TestPortBase() + 5);
    for (const bool with_password : {false, true}) {
        SCOPED_TRACE(with_password ? "with a password" : "without a password");
        ChildProcess hoster(PeerCommand("host", port, with_password, "to the client"), Console::Pipes);
        ASSERT_TRUE(hoster.Started()) << hoster.StartError();
        // The peer is a separate process: enumerating before it reports ready could find no host.
        ASSERT_TRUE(hoster.WaitForOutput("ready\n")) << hoster.Output();
        {
            // This block ends the client's life before the wait for the peer's exit below; with
            // the client still alive there, the peer would have no goodbye to end on.
            Client client;
            ASSERT_EQ(client.Enumerate("127.0.0.1", TestApplication, port), S_OK);
            // Connect takes front() of this list, which needs at least one entry, so an empty list
            // must leave the test here.
            ASSERT_FALSE(client.recorder.Hosts().empty()) << hoster.Output();
            // A writable copy, because the description's password pointer is not const; it lives
            // to the end of the block and so outlasts the synchronous Connect.
            std::u16string text = password_text;
            DPN_APPLICATION_DESC desc = AppDesc(TestApplication);
            desc.pwszPassword = with_password ? text.data() : nullptr;
            ASSERT_EQ(client.client->Connect(&desc, client.recorder.Hosts().front(), client.device, nullptr, nullptr,
                                             nullptr, 0, nullptr, nullptr, DPNCONNECT_SYNC),
                      S_OK)
                << hoster.Output();
            ASSERT_EQ(client.Send("from the client"), S_OK);
            EXPECT_TRUE(hoster.WaitForOutput("heard from the client\n")) << hoster.Output();
            ASSERT_TRUE(client.recorder.WaitFor(DPN_MSGID_RECEIVE, 1, 60s));
            EXPECT_EQ(Text(client.recorder.Of(DPN_MSGID_RECEIVE).front()), "to the client");
        }
        // The client's Close says goodbye: the peer ends once it has it.
        EXPECT_EQ(hoster.WaitForExit().code, 0) << hoster.Output();
    }
}

}  // namespace
}  // namespace nettest
