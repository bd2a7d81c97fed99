// A player whose window stays shut (it joined and reads nothing) is ended
// once it has taken nothing for a bounded time, as a player whose machine
// is gone is: its kernel's answers to the window probes keep it no longer.
// The host's kernel ends it after the unacknowledged-data limit (15 s),
// which covers window probes; the layer's own limit (a minute) is there for
// kernels that do not.
#include "dplay/machines/wire_guid.h"
#include "wire/drop_counters.h"
#include "net/stream_connection.h"
#include "wire/wire.h"
#include "net_test_support.h"
#include "raw_socket.h"
#include "sealed_peer.h"
#include "sealed_test_join.h"

#include <thread>

namespace nettest {
namespace {

namespace wire = platform::net::wire;
using platform::dplay::to_wire;
using ShutWindowTest = LayerTest;

TEST_F(ShutWindowTest, APlayerThatReadsNothingIsEndedOnceItsWindowHasStayedShutForTheBound)
{
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    const auto answer = sealed::ask_host(TestPortBase(), to_wire(TestApplication));
    ASSERT_TRUE(answer.has_value()) << "the host did not answer";
    auto joiner = sealed::Joiner::make(*answer, to_wire(TestApplication));
    ASSERT_TRUE(joiner.has_value());
    // The least receive buffer the kernel allows, so that a little fills it.
    RawTcp player(TestPortBase(), 1);
    ASSERT_TRUE(player.Connected());
    ASSERT_TRUE(JoinRaw(player, *joiner));
    ASSERT_TRUE(host.recorder.WaitFor(DPN_MSGID_CREATE_PLAYER, 2));

    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t shut = platform::net::drops(platform::net::Drop::window_shut);
    // A word a second, as a chat does: its kernel's buffer fills, then the
    // host's, then the layer's queue holds what nobody takes.
    const auto limit = start + platform::net::StreamConnection::shut_window_limit + 60s;
    while (host.recorder.Count(DPN_MSGID_DESTROY_PLAYER) == 0 && std::chrono::steady_clock::now() < limit) {
        EXPECT_EQ(host.Broadcast(std::string(1000, 'w')), S_OK);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(host.recorder.Count(DPN_MSGID_DESTROY_PLAYER), 1u) << "still a player";
    const auto ended = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::printf("[ figure ] a player reading nothing ended after %lld s (window_shut %s)\n",
                static_cast<long long>(ended.count()),
                platform::net::drops(platform::net::Drop::window_shut) > shut ? "counted" : "not counted: its kernel ended it");
}

}  // namespace
}  // namespace nettest
