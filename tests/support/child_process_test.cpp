// The harness over ordinary system programs: what a terminal does to the
// bytes, both ways of ending, and the time-outs.
#include <chat_test_support/child_process.h>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using chat_test::ChildProcess;
using chat_test::Console;
using namespace std::chrono_literals;

TEST(ChildProcess, TerminalTurnsPrintedLineFeedsIntoCrLfAndEchoesOnlyWhenAsked)
{
    ChildProcess quiet("/bin/cat", Console::Terminal);
    ASSERT_TRUE(quiet.Started()) << quiet.StartError();
    ASSERT_TRUE(quiet.Type("hello\n"));
    ASSERT_TRUE(quiet.WaitForOutput("hello\r\n"));
    // The typed line is already complete, so Ctrl+D falls at the start of a line, where it ends
    // cat's input.
    ASSERT_TRUE(quiet.EndInput());
    const auto quietEnd = quiet.WaitForExit();
    EXPECT_TRUE(quietEnd.exited);
    EXPECT_EQ(quietEnd.code, 0);
    // Six bytes typed come back as seven, once: the terminal added the CR, and an echo would have
    // made a second copy.
    EXPECT_EQ(quiet.Output(), "hello\r\n");

    ChildProcess echoing("/bin/cat", Console::TerminalEcho);
    ASSERT_TRUE(echoing.Started()) << echoing.StartError();
    ASSERT_TRUE(echoing.Type("hi\r"));  // Enter typed as CR reaches the program as LF
    // Once as typed, once as cat writes it back: each wait takes one.
    ASSERT_TRUE(echoing.WaitForOutput("hi\r\n"));
    ASSERT_TRUE(echoing.WaitForOutput("hi\r\n"));
    // cat is still waiting for input here; the destructor kills it.
    EXPECT_EQ(echoing.Output(), "hi\r\nhi\r\n");
}

TEST(ChildProcess, PipesPassBytesUnchangedAndKeepStandardErrorApart)
{
    ChildProcess shell("/bin/sh", Console::Pipes);
    ASSERT_TRUE(shell.Started()) << shell.StartError();
    // The doubled backslashes leave the escapes for the shell's printf to turn into bytes, while
    // the final \n ends the command line. `exit 3` ends the shell, so no EndInput is needed.
    ASSERT_TRUE(shell.Type("printf 'a\\nb\\r\\n'; printf 'oops' >&2; exit 3\n"));
    const auto end = shell.WaitForExit();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 3);
    EXPECT_EQ(shell.Output(), "a\nb\r\n");
    EXPECT_EQ(shell.ErrorOutput(), "oops");
}

TEST(ChildProcess, ClosingTheInputPipeEndsTheProgramsInput)
{
    ChildProcess cat("/bin/cat", Console::Pipes);
    ASSERT_TRUE(cat.Started()) << cat.StartError();
    ASSERT_TRUE(cat.Type("no newline"));
    // Closing a pipe ends the input even in mid-line, where Ctrl+D on a terminal would only hand
    // over the unfinished line.
    ASSERT_TRUE(cat.EndInput());
    const auto end = cat.WaitForExit();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(cat.Output(), "no newline");
}

TEST(ChildProcess, TimeOutsGiveUpAndKillAProgramThatDoesNotEnd)
{
    ChildProcess cat("/bin/cat", Console::Terminal);
    ASSERT_TRUE(cat.Started()) << cat.StartError();
    EXPECT_FALSE(cat.WaitForOutput("never printed", 100ms));
    // Nothing was typed and the input was not ended, so cat blocks in its read until the time-out
    // kills it.
    const auto end = cat.WaitForExit(100ms);
    EXPECT_TRUE(end.timedOut);
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal, SIGKILL);
    EXPECT_FALSE(cat.Type("too late"));
}

TEST(ChildProcess, AProgramThatCannotBeRunIsNotStarted)
{
    ChildProcess missing("/nonexistent/program", Console::Terminal);
    // Started() is only `pid_ > 0`, so a failed start must leave no positive pid behind.
    EXPECT_FALSE(missing.Started());
    EXPECT_NE(missing.StartError().find("/nonexistent/program"), std::string::npos) << missing.StartError();
    EXPECT_FALSE(missing.Type("x"));
}

}  // namespace
