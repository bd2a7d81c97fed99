// A host in a process of its own, killed under its client.
#include "net_test_support.h"

#include <chat_test_support/child_process.h>

#include <csignal>
#include <cstdlib>

namespace nettest {
namespace {

using chat_test::ChildProcess;
using chat_test::Console;

const std::string probe = NET_PROBE_PATH;

std::string Port(std::uint16_t p) { return std::to_string(p); }

using ProcessTest = LayerTest;

// SIGKILL cannot be caught, so the host gets no chance to close its session, and the client has to
// learn of the end from the connection itself.
TEST_F(ProcessTest, AKilledHostEndsTheSessionAtOnce)
{
    ChildProcess host({probe, "host", Port(TestPortBase()), "16"}, Console::Pipes);
    ASSERT_TRUE(host.Started()) << host.StartError();
    // The client connects without enumerating first, so the host must already be up.
    ASSERT_TRUE(host.WaitForOutput("hosting"));

    Recorder recorder;
    IDirectPlay8Client* client = Create<IDirectPlay8Client>(CLSID_DirectPlay8Client, IID_IDirectPlay8Client);
    ASSERT_EQ(client->Initialize(&recorder, Recorder::Handler, 0), S_OK);
    IDirectPlay8Address* address = MakeAddress("127.0.0.1", TestPortBase());
    IDirectPlay8Address* device = MakeAddress();
    DPN_APPLICATION_DESC desc = AppDesc(GUID{0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}});
    ASSERT_EQ(client->Connect(&desc, address, device, nullptr, nullptr, nullptr, 0, nullptr, nullptr, DPNCONNECT_SYNC),
              S_OK);
    // The kill waits for this output from the host, so that it falls on a session under way and
    // not on a join.
    ASSERT_TRUE(host.WaitForOutput("player"));

    ::kill(host.Pid(), SIGKILL);
    // The dead host's kernel ends the stream: no waiting for the silence timer.
    ASSERT_TRUE(recorder.WaitFor(DPN_MSGID_TERMINATE_SESSION, 1));
    // A lost connection, unlike the DPNERR_HOSTTERMINATEDSESSION a client gets when its host calls
    // Close.
    EXPECT_EQ(recorder.Of(DPN_MSGID_TERMINATE_SESSION).front().code, DPNERR_CONNECTIONLOST);
    BYTE byte = 'x';
    DPN_BUFFER_DESC one{1, &byte};
    EXPECT_EQ(client->Send(&one, 1, 0, nullptr, nullptr, DPNSEND_SYNC), DPNERR_NOCONNECTION);
    // Close must still succeed after the session has ended by itself.
    EXPECT_EQ(client->Close(0), S_OK);
    client->Release();
    address->Release();
    device->Release();
}

}  // namespace
}  // namespace nettest
