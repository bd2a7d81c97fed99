// When the console's texts leave the program: at once on a terminal, in
// 4096-byte pieces and at exit on a pipe. Watched from outside, on a real
// program.
#include <chat_test_support/child_process.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using chat_test::ChildProcess;
using chat_test::Console;

std::string Lines(const std::string& lineEnd)
{
    std::string lines;
    for (int i = 0; i < 50; ++i) {
        lines += std::string(99, '-') + lineEnd;
    }
    return lines;
}

TEST(ConsoleBuffering, OnATerminalEachTextIsThereWhenItsPrintReturns)
{
    ChildProcess probe(CONSOLE_PROBE, Console::Terminal);
    ASSERT_TRUE(probe.Started()) << probe.StartError();
    ASSERT_TRUE(probe.Type("buffering\n"));
    // The program waits for typing now; held output would never come.
    ASSERT_TRUE(probe.WaitForOutput("first\r\nprinted\r\n")) << probe.Output();
    ASSERT_TRUE(probe.Type("go\n"));
    ASSERT_TRUE(probe.WaitForOutput("filled\r\n")) << probe.Output();
    EXPECT_EQ(probe.Output(), "first\r\nprinted\r\n" + Lines("\r\n") + "filled\r\n");
    ASSERT_TRUE(probe.Type("go\n"));
    const auto end = probe.WaitForExit();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(probe.Output(), "first\r\nprinted\r\n" + Lines("\r\n") + "filled\r\nlast\r\n");
}

TEST(ConsoleBuffering, OnAPipeTextsWaitForAFullBufferOrTheExit)
{
    ChildProcess probe(CONSOLE_PROBE, Console::Pipes);
    ASSERT_TRUE(probe.Started()) << probe.StartError();
    ASSERT_TRUE(probe.Type("buffering\n"));
    ASSERT_TRUE(probe.WaitForErrorOutput("printed\n"));
    probe.Drain();
    EXPECT_EQ(probe.Output(), "");

    const std::string all = "first\n" + Lines("\n") + "last\n";
    ASSERT_TRUE(probe.Type("go\n"));
    ASSERT_TRUE(probe.WaitForErrorOutput("filled\n"));
    probe.Drain();
    EXPECT_EQ(probe.Output(), all.substr(0, 4096));

    ASSERT_TRUE(probe.Type("go\n"));
    const auto end = probe.WaitForExit();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(probe.Output(), all);
}

}  // namespace
