// Clients join, chat and leave at random against one host for a bounded
// time (SOAK_SECONDS): some leave with Close, some are released without it,
// some look the host up first, and hand-made peers reset their connection
// or give up halfway through joining. Afterwards the host still serves,
// every player it made is gone again, the process holds the descriptors and
// connection objects it held before and its memory has not grown (outside
// the address sanitizer, whose runtime inflates it). SOAK_SUITE names the form
// (short or long), so that both can be listed side by side.
#include "dplay/machines/wire_guid.h"
#include "net/stream_connection.h"
#include "wire/wire.h"
#include "net_test_support.h"
#include "raw_socket.h"
#include "sealed_peer.h"

#include <chat_test_support/sanitizers.h>

#include <atomic>
#include <fstream>
#include <filesystem>
#include <random>
#include <thread>

namespace nettest {
namespace {

namespace wire = platform::net::wire;
using platform::dplay::to_wire;

int OpenDescriptors()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

long ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Counts only: a soak would make a recorder's log grow without end.
struct Counts {
    static HRESULT Handler(void* context, DWORD id, void*)
    {
        auto* self = static_cast<Counts*>(context);
        switch (id) {
        case DPN_MSGID_CREATE_PLAYER:
            ++self->created;
            break;
        case DPN_MSGID_DESTROY_PLAYER:
            ++self->destroyed;
            break;
        case DPN_MSGID_RECEIVE:
            ++self->received;
            break;
        case DPN_MSGID_TERMINATE_SESSION:
            ++self->terminated;
            break;
        case DPN_MSGID_ENUM_HOSTS_RESPONSE:
            ++self->answers;
            break;
        default:
            break;
        }
        return S_OK;
    }
    std::atomic<long> created{0};
    std::atomic<long> destroyed{0};
    std::atomic<long> received{0};
    std::atomic<long> terminated{0};
    std::atomic<long> answers{0};
};

struct Session {
    IDirectPlay8Server* server = nullptr;
    IDirectPlay8Address* device = nullptr;
    Counts counts;

    HRESULT Start()
    {
        server = Create<IDirectPlay8Server>(CLSID_DirectPlay8Server, IID_IDirectPlay8Server);
        device = MakeAddress();
        EXPECT_EQ(server->Initialize(&counts, Counts::Handler, 0), S_OK);
        WCHAR name[] = u"soak";
        DPN_APPLICATION_DESC desc = AppDesc(TestApplication, name);
        desc.dwFlags = DPNSESSION_CLIENT_SERVER;
        return server->Host(&desc, &device, 1, nullptr, nullptr, nullptr, 0);
    }
    void Stop()
    {
        EXPECT_EQ(server->Close(0), S_OK);
        server->Release();
        device->Release();
    }
    HRESULT Broadcast(std::uint32_t n)
    {
        DPN_BUFFER_DESC buffer{sizeof n, reinterpret_cast<BYTE*>(&n)};
        return server->SendTo(DPNID_ALL_PLAYERS_GROUP, &buffer, 1, 0, nullptr, nullptr,
                              DPNSEND_SYNC | DPNSEND_NOLOOPBACK);
    }
};

// Releasing a client without Close closes it as Close would.
enum class Leave { Close, ReleaseOnly };

// One visitor: joins (directly or after looking the host up), says a few
// words, stays a while and leaves one of three ways. Returns the words that
// were sent successfully.
long Visit(std::mt19937& random, Counts& seen)
{
    IDirectPlay8Client* client = Create<IDirectPlay8Client>(CLSID_DirectPlay8Client, IID_IDirectPlay8Client);
    EXPECT_EQ(client->Initialize(&seen, Counts::Handler, 0), S_OK);
    IDirectPlay8Address* device = MakeAddress();
    IDirectPlay8Address* host = MakeAddress("127.0.0.1", TestPortBase());
    DPN_APPLICATION_DESC desc = AppDesc(TestApplication);
    if (random() % 8 == 0) {
        IDirectPlay8Address* any = MakeAddress("127.0.0.1");
        EXPECT_EQ(client->EnumHosts(&desc, any, device, nullptr, 0, 1, 0, 100, nullptr, nullptr, DPNENUMHOSTS_SYNC),
                  S_OK);
        any->Release();
    }
    long said = 0;
    if (SUCCEEDED(client->Connect(&desc, host, device, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                  DPNCONNECT_SYNC))) {
        const int words = static_cast<int>(random() % 6);
        for (int i = 0; i < words; ++i) {
            char word[] = "soak word";
            DPN_BUFFER_DESC buffer{sizeof word, reinterpret_cast<BYTE*>(word)};
            said += SUCCEEDED(client->Send(&buffer, 1, 0, nullptr, nullptr, DPNSEND_SYNC | DPNSEND_NOLOOPBACK));
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
    }
    const Leave leave = static_cast<Leave>(random() % 2);
    if (leave == Leave::Close) {
        EXPECT_EQ(client->Close(0), S_OK);
    }
    client->Release();
    host->Release();
    device->Release();
    return said;
}

// A peer of its own making: joins by hand and cuts the connection, with a
// reset once admitted or halfway through its join request. `answer` is the host's, asked
// once for all of them.
void VisitRaw(std::mt19937& random, const wire::EnumResponse& answer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(TestPortBase());
    auto joiner = sealed::Joiner::make(answer, to_wire(TestApplication));
    if (joiner && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        const auto bytes = joiner->request_bytes();
        if (random() % 2 == 0) {
            const std::size_t part = random() % bytes.size();
            ::send(fd, bytes.data(), part, MSG_NOSIGNAL);
        } else {
            // Bounded: a host that stops answering leaves the peer, not a hang.
            const timeval wait{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            if (sealed::join_over(fd, *joiner)) {
                std::vector<std::byte> accept(wire::frame_header_size +
                                              wire::body_sizes(wire::FrameType::connect_accept).max);
                ::recv(fd, accept.data(), accept.size(), MSG_WAITALL);
            }
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }
    ::close(fd);
}

TEST(SOAK_SUITE, ChurningClientsLeaveNoPlayersDescriptorsOrMemoryBehind)
{
    Apartment apartment;
    platform::testing::ScopedHostPortRange ports(TestPortBase(), 16);
    // Warm up first: the layer's threads and their descriptors stay for the
    // process's lifetime, and the allocator keeps what it has grown to.
    {
        Session warm;
        ASSERT_EQ(warm.Start(), S_OK);
        std::mt19937 random(1);
        for (int i = 0; i < 20; ++i) {
            Visit(random, warm.counts);
        }
        warm.Stop();
    }
    const int descriptorsBefore = OpenDescriptors();
    const long memoryBefore = ResidentKiB();
    const std::size_t connectionsBefore = platform::net::live_stream_connections();

    Session session;
    ASSERT_EQ(session.Start(), S_OK);
    const auto answer = sealed::ask_host(TestPortBase(), to_wire(TestApplication));
    ASSERT_TRUE(answer.has_value()) << "the host did not answer";
    std::atomic<long> said{0};
    std::atomic<long> visits{0};
    Counts clients;
    std::vector<long> memory;  // one sample a second
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SOAK_SECONDS);
    std::vector<std::thread> visitors;
    for (int t = 0; t < 4; ++t) {
        visitors.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(100 + t));
            for (int i = 0; i < 1'000'000 && std::chrono::steady_clock::now() < deadline; ++i) {
                if (random() % 5 == 0) {
                    VisitRaw(random, *answer);
                } else {
                    said += Visit(random, clients);
                }
                ++visits;
            }
        });
    }
    std::uint32_t broadcasts = 0;
    auto nextSample = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(session.Broadcast(broadcasts++), S_OK);
        if (std::chrono::steady_clock::now() >= nextSample) {
            memory.push_back(ResidentKiB());
            nextSample += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(10ms);
    }
    for (auto& v : visitors) {
        v.join();
    }
    EXPECT_GT(visits, 0);

    // Every player made is destroyed again; every word sent was heard.
    for (int i = 0; i < 200 && session.counts.destroyed != session.counts.created - 1; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(session.counts.destroyed, session.counts.created - 1) << "the host's own player stays";
    EXPECT_EQ(session.counts.received, said.load());
    EXPECT_GT(clients.received, 0);

    // Still serving.
    {
        Client last;
        IDirectPlay8Address* address = MakeAddress("127.0.0.1", TestPortBase());
        ASSERT_EQ(last.Join(address), S_OK);
        address->Release();
        EXPECT_EQ(last.Send("after"), S_OK);
        for (int i = 0; i < 200 && session.counts.received == said.load(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(session.counts.received, said.load() + 1);
    }
    session.Stop();

    // Connections end on the network threads a little after Close returns.
    int descriptorsAfter = OpenDescriptors();
    for (int i = 0; i < 100 && descriptorsAfter != descriptorsBefore; ++i) {
        std::this_thread::sleep_for(50ms);
        descriptorsAfter = OpenDescriptors();
    }
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    // Every connection object went with its descriptor: none is kept alive
    // by a table or a task that forgot it.
    std::size_t connectionsAfter = platform::net::live_stream_connections();
    for (int i = 0; i < 100 && connectionsAfter != connectionsBefore; ++i) {
        std::this_thread::sleep_for(50ms);
        connectionsAfter = platform::net::live_stream_connections();
    }
    EXPECT_EQ(connectionsAfter, connectionsBefore);
    RecordProperty("visits", std::to_string(visits.load()));
    if (chat_test::addressSanitized) {
        // Its runtime quarantines freed memory and gives each thread stacks
        // of its own: resident memory measures the sanitizer and the
        // machine's core count, not the layer. The counts above hold.
        return;
    }
    // Flat: the allocator's own slack, not growth with the number of visits.
    // In a long run the second half holds no more than the first did.
    const long memoryAfter = ResidentKiB();
    EXPECT_LT(memoryAfter - memoryBefore, 32 * 1024) << memoryBefore << " KiB before, " << memoryAfter << " after";
    if (memory.size() >= 20) {
        const auto half = memory.begin() + static_cast<long>(memory.size() / 2);
        const long firstHalf = *std::max_element(memory.begin(), half);
        const long secondHalf = *std::max_element(half, memory.end());
        EXPECT_LE(secondHalf, firstHalf + firstHalf / 10 + 4096) << "KiB";
    }
}

}  // namespace
}  // namespace nettest
