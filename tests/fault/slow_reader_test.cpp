// Clients that stop taking what the host sends: one that never reads, and a
// whole process stopped with SIGSTOP. The host cuts both off and everyone
// else still gets every broadcast, in order.
#include "dplay/machines/wire_guid.h"
#include "wire/wire.h"
#include "net_test_support.h"
#include "raw_socket.h"
#include "sealed_peer.h"
#include "sealed_test_join.h"

#include <chat_test_support/child_process.h>

#include <atomic>
#include <csignal>
#include <memory>

namespace nettest {
namespace {

namespace wire = platform::net::wire;
using platform::dplay::to_wire;
using chat_test::ChildProcess;
using chat_test::Console;

// A client that checks each broadcast carries the next number.
struct OrderedReader {
    static HRESULT Handler(void* context, DWORD id, void* message)
    {
        auto* self = static_cast<OrderedReader*>(context);
        if (id == DPN_MSGID_RECEIVE) {
            auto* r = static_cast<DPNMSG_RECEIVE*>(message);
            std::uint32_t index = 0;
            if (r->dwReceiveDataSize >= sizeof index) {
                std::memcpy(&index, r->pReceiveData, sizeof index);
            }
            if (index != static_cast<std::uint32_t>(self->received.load())) {
                self->outOfOrder = true;
            }
            ++self->received;
        } else if (id == DPN_MSGID_TERMINATE_SESSION) {
            ++self->terminated;
        }
        return S_OK;
    }

    OrderedReader()
    {
        client = Create<IDirectPlay8Client>(CLSID_DirectPlay8Client, IID_IDirectPlay8Client);
        EXPECT_EQ(client->Initialize(this, Handler, 0), S_OK);
    }
    ~OrderedReader()
    {
        client->Close(0);
        client->Release();
    }

    std::atomic<int> received{0};
    std::atomic<bool> outOfOrder{false};
    std::atomic<int> terminated{0};
    IDirectPlay8Client* client = nullptr;
};

using SlowReaderTest = LayerTest;

TEST_F(SlowReaderTest, ANeverReadingClientAndAStoppedProcessAreCutOffWhileTheOthersGetEveryBroadcast)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    const std::uint16_t port = TestPortBase();

    const auto answer = sealed::ask_host(port, to_wire(TestApplication));
    ASSERT_TRUE(answer.has_value()) << "the host did not answer";
    auto joiner = sealed::Joiner::make(*answer, to_wire(TestApplication));
    ASSERT_TRUE(joiner.has_value());
    RawTcp neverReads(port, 4096);
    ASSERT_TRUE(JoinRaw(neverReads, *joiner));

    ChildProcess stopped({FAULT_PROBE_PATH, std::to_string(port)}, Console::Pipes);
    ASSERT_TRUE(stopped.Started()) << stopped.StartError();
    ASSERT_TRUE(stopped.WaitForOutput("joined")) << stopped.Output();

    std::vector<std::unique_ptr<OrderedReader>> readers;
    IDirectPlay8Address* address = MakeAddress("127.0.0.1", port);
    IDirectPlay8Address* device = MakeAddress();
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<OrderedReader>());
        DPN_APPLICATION_DESC desc = AppDesc(TestApplication);
        ASSERT_EQ(readers.back()->client->Connect(&desc, address, device, nullptr, nullptr, nullptr, 0, nullptr,
                                                  nullptr, DPNCONNECT_SYNC),
                  S_OK);
    }
    address->Release();
    device->Release();
    // The host's own player, the two stuck ones and the readers.
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_CREATE_PLAYER, 6));
    ASSERT_EQ(::kill(stopped.Pid(), SIGSTOP), 0);

    // Broadcast until both stuck clients are gone, letting the readers keep
    // up so that only the stuck ones build a backlog. Bounded: far more than
    // two stuck clients' buffers and backlog bounds hold.
    std::string word(16 * 1024, 'w');
    int sent = 0;
    auto broadcast = [&] {
        const auto index = static_cast<std::uint32_t>(sent);
        std::memcpy(word.data(), &index, sizeof index);
        ASSERT_EQ(host.Broadcast(word), S_OK);
        ++sent;
        if (sent % 8 == 0) {
            for (auto& r : readers) {
                for (int wait = 0; wait < 2000 && r->received < sent - 8; ++wait) {
                    std::this_thread::sleep_for(5ms);
                }
                ASSERT_GE(r->received, sent - 8) << "a reader fell behind";
            }
        }
    };
    while (sent < 4000 && host.recorder.Count(DPN_MSGID_DESTROY_PLAYER) < 2) {
        broadcast();
        if (HasFatalFailure()) {
            ::kill(stopped.Pid(), SIGCONT);
            return;
        }
    }
    // And some more once they are gone.
    for (int i = 0; i < 16 && !HasFatalFailure(); ++i) {
        broadcast();
    }
    ::kill(stopped.Pid(), SIGCONT);

    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_DESTROY_PLAYER, 2)) << sent << " broadcasts";
    for (const auto& d : host.recorder.Of(DPN_MSGID_DESTROY_PLAYER)) {
        EXPECT_EQ(d.reason, DWORD{DPNDESTROYPLAYERREASON_CONNECTIONLOST});
    }
    for (auto& r : readers) {
        for (int wait = 0; wait < 2000 && r->received < sent; ++wait) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(r->received, sent);
        EXPECT_FALSE(r->outOfOrder);
        EXPECT_EQ(r->terminated, 0);
    }
    EXPECT_EQ(host.recorder.Count(DPN_MSGID_DESTROY_PLAYER), 2u);
    // Both are told: their connections end instead of going quiet.
    EXPECT_TRUE(neverReads.WaitClosed());
    EXPECT_TRUE(stopped.WaitForOutput("ended 0x")) << stopped.Output();
    stopped.EndInput();
    EXPECT_TRUE(stopped.WaitForExit().exited);
}

}  // namespace
}  // namespace nettest
