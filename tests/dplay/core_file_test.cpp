// A core file of a live host, taken while a connection the test made is
// joined, holds none of the secrets the test can know of that connection:
// its two transport keys and the handshake's hash (the host's copies are
// in guarded memory, left out of core files, or already wiped), while it
// does hold the word the test sent, which shows that the search finds
// what the host has in plain memory.
#include "dplay/machines/wire_guid.h"
#include "net_test_support.h"
#include "raw_socket.h"
#include "sealed_peer.h"
#include "sealed_test_join.h"

#include <chat_test_support/child_process.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace nettest {
namespace {

using chat_test::ChildProcess;
using chat_test::Console;
using CoreFileTest = LayerTest;

const std::string probe = NET_PROBE_PATH;
const std::string gcore = "/usr/bin/gcore";
constexpr GUID ProbeApplication = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

bool Holds(const std::string& core, std::span<const std::byte> secret)
{
    const std::string_view needle(reinterpret_cast<const char*>(secret.data()), secret.size());
    return core.find(needle) != std::string::npos;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool sanitized = false;
#endif

TEST_F(CoreFileTest, ALiveHostsCoreHoldsNoKeyOfAConnectionItHasJoined)
{
    if (sanitized) {
        GTEST_SKIP() << "a sanitizer's shadow memory makes a core file of terabytes";
    }
    struct stat found{};
    if (::stat(gcore.c_str(), &found) != 0) {
        GTEST_SKIP() << gcore << " is missing (Debian's gdb brings it)";
    }
    ChildProcess host({probe, "host", std::to_string(TestPortBase()), "16"}, Console::Pipes);
    ASSERT_TRUE(host.Started()) << host.StartError();
    ASSERT_TRUE(host.WaitForOutput("hosting"));
    const auto answer = sealed::ask_host(TestPortBase(), platform::dplay::to_wire(ProbeApplication));
    ASSERT_TRUE(answer.has_value());
    auto joiner = sealed::Joiner::make(*answer, platform::dplay::to_wire(ProbeApplication));
    ASSERT_TRUE(joiner.has_value());
    RawTcp raw(TestPortBase());
    ASSERT_TRUE(JoinRaw(raw, *joiner));
    const std::string word = "plain-word-7f3a9c";
    const std::span<const std::byte> piece(reinterpret_cast<const std::byte*>(word.data()), word.size());
    raw.Send(joiner->seal(platform::net::wire::make_data_frame(std::span(&piece, 1))));
    ASSERT_TRUE(host.WaitForOutput("heard " + word));

    const std::string core_path = "/tmp/dp8-core-" + std::to_string(::getpid());
    ChildProcess dump({gcore, "-o", core_path, std::to_string(host.Pid())}, Console::Pipes);
    ASSERT_TRUE(dump.Started()) << dump.StartError();
    ASSERT_EQ(dump.WaitForExit(std::chrono::seconds(60)).code, 0) << dump.Output() << dump.ErrorOutput();
    const std::string file = core_path + "." + std::to_string(host.Pid());
    std::ifstream in(file, std::ios::binary);
    const std::string core((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    ASSERT_GT(core.size(), 0u);

    EXPECT_TRUE(core.find(word) != std::string::npos) << "the search finds what is in plain memory";
    EXPECT_FALSE(Holds(core, joiner->keys().send.bytes())) << "the key of what the joining side sends";
    EXPECT_FALSE(Holds(core, joiner->keys().receive.bytes())) << "the key of what the host sends";
    EXPECT_FALSE(Holds(core, joiner->handshake_hash())) << "the handshake's hash";
    EXPECT_TRUE(host.Type("quit\n"));
    EXPECT_TRUE(host.WaitForExit().exited);
}

}  // namespace
}  // namespace nettest
