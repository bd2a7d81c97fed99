// Texts printed by many threads at once come out whole, each one unbroken
// by another's, on a pipe (where they cross buffer boundaries) and on a
// terminal.
#include <chat_test_support/child_process.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace {

using chat_test::ChildProcess;
using chat_test::Console;

constexpr int probeThreads = 8;
constexpr int textsPerThread = 25;

// Every line must be one whole text "<t.i:run>" with the run that thread
// t prints for text i; every text must be there once.
void ExpectWholeTexts(const std::string& output, const std::string& lineEnd)
{
    std::set<std::pair<int, int>> seen;
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t end = output.find(lineEnd, at);
        ASSERT_NE(end, std::string::npos) << "a text without its line end at byte " << at;
        const std::string line = output.substr(at, end - at);
        at = end + lineEnd.size();

        int t = -1;
        int i = -1;
        char dot = 0;
        char colon = 0;
        std::istringstream fields(line.substr(1));
        fields >> t >> dot >> i >> colon;
        ASSERT_TRUE(line.size() > 2 && line.front() == '<' && line.back() == '>' && dot == '.' && colon == ':'
                    && t >= 0 && t < probeThreads && i >= 0 && i < textsPerThread)
            << "broken text: " << line.substr(0, 40);
        const std::size_t runStart = line.find(':') + 1;
        const std::string run = line.substr(runStart, line.size() - 1 - runStart);
        EXPECT_EQ(run, std::string(500 + (t * 7919 + i * 104729) % 3000, static_cast<char>('a' + t)))
            << "text " << t << "." << i << " was cut into";
        EXPECT_TRUE(seen.insert({t, i}).second) << "text " << t << "." << i << " twice";
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(probeThreads * textsPerThread));
}

TEST(ConsoleConcurrency, TextsOfManyThreadsComeOutWhole)
{
    const struct {
        Console console;
        const char* lineEnd;
    } consoles[] = {{Console::Pipes, "\n"}, {Console::Terminal, "\r\n"}};
    for (const auto& c : consoles) {
        SCOPED_TRACE(c.console == Console::Pipes ? "pipe" : "terminal");
        ChildProcess probe(CONSOLE_PROBE, c.console);
        ASSERT_TRUE(probe.Started()) << probe.StartError();
        ASSERT_TRUE(probe.Type("threads\n"));
        const auto end = probe.WaitForExit();
        ASSERT_TRUE(end.exited);
        EXPECT_EQ(end.code, 0);
        ExpectWholeTexts(probe.Output(), c.lineEnd);
    }
}

}  // namespace
