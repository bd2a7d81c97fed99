// A process out of descriptors gets a result code from every call that
// needs one, whether the layer's pools have started or not, and the same
// call works once descriptors are back: nothing throws out of the layer and
// ends the process, and nothing is left half done.
#include "net_test_support.h"

#include <chat_test_support/child_process.h>
#include <chat_test_support/sanitizers.h>

#include <ostream>
#include <string>

namespace nettest {
namespace {

struct Row {
    const char* when;  // "fresh": the step is the process's first use of the layer
    // Connect needs two descriptors in turn: the socket that asks the host
    // for its key, then the connection. "connect" runs out at the first;
    // "connect_after_enum" knows the key from an EnumHosts before they go,
    // and runs out at the second.
    const char* step;
    friend void PrintTo(const Row& row, std::ostream* out) { *out << row.when << ' ' << row.step; }
};

class StarvedTest : public LayerTest, public ::testing::WithParamInterface<Row> {};

TEST_P(StarvedTest, AStepWithNoDescriptorFreeFailsAsOutOfMemoryAndWorksOnceTheyAreBack)
{
    if (chat_test::addressSanitized) {
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check pointers";
    }
    const Row row = GetParam();
    Host host;
    ASSERT_EQ(host.hosted, S_OK);
    const std::string step = row.step;
    // The probe hosts on a port of the range that the test's host left free.
    const std::uint16_t port = step == "host" ? TestPortBase() + 1 : TestPortBase();
    chat_test::ChildProcess probe({STARVED_PROBE_PATH, row.when, step, std::to_string(port)}, chat_test::Console::Pipes);
    ASSERT_TRUE(probe.Started()) << probe.StartError();
    EXPECT_TRUE(probe.WaitForOutput("starved 0x8007000E")) << probe.Output();
    EXPECT_TRUE(probe.WaitForOutput("fed 0x00000000")) << probe.Output();
    const chat_test::ExitStatus status = probe.WaitForExit();
    EXPECT_TRUE(status.exited && status.code == 0) << "signal " << status.signal << "; " << probe.ErrorOutput();
}

INSTANTIATE_TEST_SUITE_P(Steps, StarvedTest,
                         ::testing::Values(Row{"fresh", "host"}, Row{"fresh", "enum"}, Row{"fresh", "connect"},
                                           Row{"started", "host"}, Row{"started", "enum"},
                                           Row{"started", "connect"}, Row{"started", "connect_after_enum"}),
                         [](const auto& row) { return std::string(row.param.when) + "_" + row.param.step; });

}  // namespace
}  // namespace nettest
