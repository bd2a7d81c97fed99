// Typing Chinese as the programs' users do, at a terminal: raw on a Big5
// terminal, and through the launcher (scripts/launch, luit) on a UTF-8 one.
// A word edited with Backspace, Ctrl+U, Ctrl+W, moves and recall must reach
// the host as the screen showed it; what is typed while a program starts
// must not be lost; and the terminal's settings must come back however the
// program ends.
#include "e2e_support.h"

#include <csignal>
#include <fstream>

namespace e2e {
namespace {

const std::string launchPath = LAUNCH_PATH;

const std::string zao = "\xA6\xAD";  // 早
const std::string an = "\xA6\x77";   // 安: its trail byte is ASCII 'w'
const std::string ni = "\xA7\x41";   // 你
const std::string hao = "\xA6\x6E";  // 好

enum class Way { Raw, Launcher };

// Cases show as their names in test listings.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::string NameOf(Way way)
{
    return way == Way::Raw ? "Raw" : "Launcher";
}

void PrintTo(Way way, std::ostream* os)
{
    *os << NameOf(way);
}

bool LuitSpeaksBig5()
{
    return Shell("luit -list 2>/dev/null | grep -qi '^ *big5:'");
}

// A program under a terminal that echoes, as its user sees it. Through the
// launcher the terminal speaks UTF-8: what is typed is written in Big5 here
// and sent as UTF-8, and the texts are looked for as luit shows them.
class Typist {
public:
    Typist(const Network& network, Way way, std::vector<std::string> command)
        : way_(way)
    {
        if (way == Way::Launcher) {
            command.insert(command.begin(), {"/usr/bin/env", "LANG=C.UTF-8", "LC_ALL="});
        }
        process_ = network.Start(std::move(command), Console::TerminalEcho, {.utf8 = way == Way::Launcher});
        EXPECT_TRUE(process_->Started()) << process_->StartError();
    }

    ChildProcess& Process() { return *process_; }

    ::testing::AssertionResult Sees(std::string_view big5) { return e2e::Sees(*process_, Shows(big5)); }
    ::testing::AssertionResult Types(std::string_view big5)
    {
        return e2e::Types(*process_, way_ == Way::Launcher ? Utf8(big5) : std::string(big5));
    }

    std::string Shows(std::string_view big5) const { return way_ == Way::Launcher ? OnTerminal(big5) : Shown(big5); }

private:
    Way way_;
    std::unique_ptr<ChildProcess> process_;
};

std::vector<std::string> ClientCommand(Way way)
{
    if (way == Way::Launcher) {
        return {launchPath, clientPath};
    }
    return {clientPath};
}

class TypingTest : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(network.Ready()) << "could not make a network namespace";
        if (GetParam() == Way::Launcher && !LuitSpeaksBig5()) {
            GTEST_SKIP() << "no luit with its Big5 table";
        }
    }

    // A host, and a client joined to it at its menu.
    void Join()
    {
        host = StartHost(network, "lobby");
        client = std::make_unique<Typist>(network, GetParam(), ClientCommand(GetParam()));
        ASSERT_TRUE(client->Sees(ClientText::hostAddressPrompt));
        ASSERT_TRUE(client->Types("127.0.0.1\n"));
        ASSERT_TRUE(client->Sees(std::string(ClientText::connected) + ClientText::menu));
    }

    // Chooses 2 and types `keys` at the client's word prompt; the host must
    // print `word`.
    ::testing::AssertionResult SendsAs(std::string_view keys, std::string_view word)
    {
        if (auto typed = client->Types("2\n"); !typed) {
            return typed;
        }
        if (auto prompted = client->Sees(ClientText::sendPrompt); !prompted) {
            return prompted;
        }
        if (auto typed = client->Types(keys); !typed) {
            return typed;
        }
        return Sees(*host, Word(ServerText::receivedWord, word));
    }

    void TearDown() override
    {
        if (client) {
            client->Types("\x15" "1\n");
            EXPECT_TRUE(EndsWithZero(client->Process()));
        }
        if (host) {
            ASSERT_TRUE(Types(*host, "1\n"));
            EXPECT_TRUE(EndsWithZero(*host));
        }
    }

    Network network;
    std::unique_ptr<ChildProcess> host;
    std::unique_ptr<Typist> client;
};

struct EditCase {
    const char* name;
    std::string keys;  // in Big5
    std::string word;  // what the host prints
};

const EditCase editCases[] = {
    {"Backspace erases a Chinese character whole", zao + an + "\x7F\n", zao},
    {"each Backspace erases one character, whatever its size", "ab" + zao + "\x7F\x7F\n", "a"},
    {"Ctrl+U erases the line", zao + "a\x15" + an + "\n", an},
    {"Ctrl+W erases the word before the cursor", "ab " + zao + "\x17\n", "ab"},
    {"Left and Right step over whole characters, typing goes in at the cursor",
     zao + an + "\x1B[D\x1B[D" + ni + "\x1B[C" + hao + "\n", ni + zao + hao + an},
    {"Home, End, Ctrl+A and Ctrl+E", an + "\x1B[H" + zao + "\x1B[F" + ni + "\x01" "a\x05" "b\n",
     "a" + zao + an + ni + "b"},
    {"Delete erases the character under the cursor", zao + an + "\x01\x1B[3~\n", an},
};

TEST_P(TypingTest, AnEditedWordArrivesAsTheScreenShowedIt)
{
    Join();
    for (const EditCase& c : editCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SendsAs(c.keys, c.word));
        ASSERT_TRUE(client->Sees(ClientText::menu));
    }
    // Up: the 2 typed at the menu, then the word before it.
    SCOPED_TRACE("Up recalls the lines typed before");
    ASSERT_TRUE(SendsAs("\x1B[A\x1B[A\n", editCases[std::size(editCases) - 1].word));
}

TEST_P(TypingTest, AWordArrivingWhileALineIsHalfTypedLeavesTheLineWhole)
{
    Join();
    ASSERT_TRUE(client->Types("2\n"));
    ASSERT_TRUE(client->Sees(ClientText::sendPrompt));
    ASSERT_TRUE(client->Types(an));
    ASSERT_TRUE(SendsWord(*host, hostTexts, "hi"));
    ASSERT_TRUE(client->Sees(Filled(ClientText::receivedWord, "hi")));
    // The Backspace erases the character typed before the word came.
    ASSERT_TRUE(client->Types("\x7F" + zao + "\n"));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, zao)));
    ASSERT_TRUE(client->Sees(ClientText::menu));
}

// Where nobody has job control (luit's terminal, and the test's) the stop
// is dropped and the program goes on, with the line typed before it.
TEST_P(TypingTest, CtrlZShowsAndTheProgramGoesOnWithTheLine)
{
    Join();
    ASSERT_TRUE(client->Types("2\n"));
    ASSERT_TRUE(client->Sees(ClientText::sendPrompt));
    ASSERT_TRUE(client->Types("ab"));
    ASSERT_TRUE(client->Sees("ab"));
    ASSERT_TRUE(client->Types("\x1A"));
    ASSERT_TRUE(client->Sees("^Z"));
    ASSERT_TRUE(client->Types("cd\n"));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, "abcd")));
}

INSTANTIATE_TEST_SUITE_P(RawAndThroughTheLauncher, TypingTest, ::testing::Values(Way::Raw, Way::Launcher),
    [](const ::testing::TestParamInfo<Way>& row) { return NameOf(row.param); });

struct TypeAheadCase {
    const char* name;
    Way way;
    std::string ahead;  // typed before the program starts
    std::string after;  // typed at its prompt
};

class TypeAheadTest : public ::testing::TestWithParam<TypeAheadCase> {};

// The client starts only once what was typed ahead is in the terminal's
// input (its echo has come): the shell before it waits for SIGUSR1.
TEST_P(TypeAheadTest, WhatIsTypedWhileTheProgramStartsIsKept)
{
    const TypeAheadCase& c = GetParam();
    Network network;
    ASSERT_TRUE(network.Ready()) << "could not make a network namespace";
    if (c.way == Way::Launcher && !LuitSpeaksBig5()) {
        GTEST_SKIP() << "no luit with its Big5 table";
    }
    auto host = StartHost(network, "lobby");
    std::vector<std::string> command = {"/bin/sh", "-c",
        "trap 'kill $s 2>/dev/null' USR1; sleep 60 & s=$!; echo waiting; wait $s; exec \"$@\"", "sh"};
    for (const std::string& part : ClientCommand(c.way)) {
        command.push_back(part);
    }
    Typist client(network, c.way, command);
    ASSERT_TRUE(Sees(client.Process(), "waiting\r\n"));
    ASSERT_TRUE(client.Types(c.ahead));
    ASSERT_TRUE(Sees(client.Process(), client.Shows(c.ahead)));
    ASSERT_EQ(kill(client.Process().Pid(), SIGUSR1), 0);

    ASSERT_TRUE(client.Sees(ClientText::hostAddressPrompt));
    ASSERT_TRUE(client.Types(c.after));
    // A half line typed ahead is shown again after the prompt, as the line
    // it now is.
    if (!c.after.empty()) {
        ASSERT_TRUE(client.Sees(c.ahead + c.after));
    }
    ASSERT_TRUE(client.Sees(std::string(ClientText::connected) + ClientText::menu));
    ASSERT_TRUE(client.Types("1\n"));
    EXPECT_TRUE(EndsWithZero(client.Process()));
    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
}

INSTANTIATE_TEST_SUITE_P(RawAndThroughTheLauncher, TypeAheadTest,
    ::testing::Values(TypeAheadCase{"RawWholeLine", Way::Raw, "127.0.0.1\n", ""},
        TypeAheadCase{"RawHalfLine", Way::Raw, "127.0", ".0.1\n"},
        TypeAheadCase{"LauncherWholeLine", Way::Launcher, "127.0.0.1\n", ""},
        TypeAheadCase{"LauncherHalfLine", Way::Launcher, "127.0", ".0.1\n"}),
    [](const ::testing::TestParamInfo<TypeAheadCase>& row) { return std::string(row.param.name); });

// The shell's pid's one child.
pid_t ChildOf(pid_t shell)
{
    const std::string path = "/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children";
    pid_t child = 0;
    std::ifstream(path) >> child;
    return child;
}

struct EndCase {
    const char* name;
    std::string keys;  // typed at the client's first prompt, after "ab"
    int signal;        // or sent to it there
};

class TerminalSettingsTest : public ::testing::TestWithParam<EndCase> {};

// A shell notes the terminal's settings, runs the client, and says whether
// they are the same after it: the client leaves with "ab" typed at its
// first prompt.
TEST_P(TerminalSettingsTest, ComeBackWhereverTheProgramEnds)
{
    const EndCase& c = GetParam();
    auto shell = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c",
        "ulimit -c 0; trap : INT QUIT; before=$(stty -g); \"$0\"; "
        "[ \"$(stty -g)\" = \"$before\" ] && echo restored || echo changed",
        clientPath}, Console::TerminalEcho);
    ASSERT_TRUE(shell->Started()) << shell->StartError();
    ASSERT_TRUE(Sees(*shell, Shown(ClientText::hostAddressPrompt)));
    ASSERT_TRUE(Types(*shell, "ab"));
    ASSERT_TRUE(Sees(*shell, "ab"));
    if (c.signal != 0) {
        const pid_t client = ChildOf(shell->Pid());
        ASSERT_GT(client, 0);
        ASSERT_EQ(kill(client, c.signal), 0);
    } else {
        ASSERT_TRUE(Types(*shell, c.keys));
    }
    EXPECT_TRUE(Sees(*shell, "restored\r\n"));
    EXPECT_TRUE(EndsWithZero(*shell));
}

INSTANTIATE_TEST_SUITE_P(EachWayOut, TerminalSettingsTest,
    ::testing::Values(EndCase{"TheEndOfInput", "\x15\x04", 0}, EndCase{"CtrlC", "\x03", 0},
        EndCase{"CtrlBackslash", "\x1C", 0}, EndCase{"Sigterm", "", SIGTERM}, EndCase{"Sighup", "", SIGHUP},
        EndCase{"ACrash", "", SIGSEGV}),
    [](const ::testing::TestParamInfo<EndCase>& row) { return std::string(row.param.name); });

// Suspended by Ctrl+Z under a shell with job control and resumed by fg: the
// shell has its settings meanwhile, the editor its own and its line again
// afterwards.
TEST(TerminalSettings, ComeBackForAStopAndAreTheEditorsAgainAfterIt)
{
    ChildProcess shell(std::vector<std::string>{"/bin/bash", "-c",
        "before=$(stty -g); set -m; \"$0\"; [ \"$(stty -g)\" = \"$before\" ] && echo restored || echo changed; "
        "read -r go; fg",
        clientPath}, Console::TerminalEcho);
    ASSERT_TRUE(shell.Started()) << shell.StartError();
    ASSERT_TRUE(Sees(shell, Shown(ClientText::hostAddressPrompt)));
    ASSERT_TRUE(Types(shell, "ab"));
    ASSERT_TRUE(Sees(shell, "ab"));
    ASSERT_TRUE(Types(shell, "\x1A"));
    ASSERT_TRUE(Sees(shell, "restored\r\n"));
    ASSERT_TRUE(shell.WaitForCanonicalMode(true));
    ASSERT_TRUE(Types(shell, "go\n"));
    // Back, with the line typed before the stop shown again on a row of
    // its own; Ctrl+U and Ctrl+D then end the input.
    ASSERT_TRUE(Sees(shell, "\n\x1B[Jab"));
    ASSERT_TRUE(Types(shell, "\x15\x04"));
    EXPECT_TRUE(Sees(shell, Failure(ClientText::hostAddressFailed, DPNERR_USERCANCEL)));
    EXPECT_TRUE(EndsWithZero(shell));
}

}  // namespace
}  // namespace e2e
