// Running the real programs as a user would: starting a host or a client,
// typing into the menu, comparing what the terminal showed. Each test runs
// them on a network of its own: as root, a network namespace made for the
// test (the programs take ports 2302-2317 and the client asks every one of
// them, so two tests on one loopback could meet); otherwise this machine's
// loopback, one test at a time.
#pragma once

#include <chat/shared_texts.h>
#include <chat_test_support/child_process.h>
#include <chat_test_support/escaped.h>
#include <client_texts.h>
#include <server_texts.h>

#include <dplay8.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <iconv.h>
#include <unistd.h>

namespace e2e {

using chat_test::ChildProcess;
using chat_test::Console;

inline const std::string serverPath = SERVER_PATH;
inline const std::string clientPath = CLIENT_PATH;

inline bool MayMakeNetworks()
{
    return geteuid() == 0;
}

inline bool Shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Unique per process and call: tests of several processes run side by side.
inline std::string UniqueName(std::string_view prefix)
{
    static std::atomic<int> made{0};
    return std::string(prefix) + std::to_string(getpid()) + "x" + std::to_string(made++);
}

// The network the programs of a test run on: a namespace with its loopback
// up, removed with the object, or (without root) this machine's loopback.
class Network {
public:
    // A namespace when root may make one, else the shared loopback.
    Network()
        : Network(MayMakeNetworks() ? UniqueName("dp8e") : std::string())
    {
    }
    // Always a namespace, named `name`.
    explicit Network(std::string name)
        : name_(std::move(name))
    {
        if (!name_.empty()) {
            made_ = Shell("ip netns add " + name_) && Shell("ip -n " + name_ + " link set lo up");
        }
    }
    ~Network()
    {
        if (made_) {
            Shell("ip netns del " + name_);
        }
    }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Without a namespace of its own the test has only the shared loopback.
    bool Own() const { return !name_.empty(); }
    bool Ready() const { return name_.empty() || made_; }
    const std::string& Name() const { return name_; }

    std::unique_ptr<ChildProcess> Start(std::vector<std::string> command, Console console = Console::Terminal,
                                        chat_test::ConsoleOptions options = {}) const
    {
        if (Own()) {
            command.insert(command.begin(), {"/usr/sbin/ip", "netns", "exec", name_});
        }
        return std::make_unique<ChildProcess>(command, console, options);
    }

    bool HasIpv6Loopback() const
    {
        const std::string ip = Own() ? "ip -n " + name_ : std::string("ip");
        return Shell(ip + " -6 addr show dev lo | grep -q '::1/128'");
    }

private:
    std::string name_;
    bool made_ = false;
};

// What a terminal shows of a program's text: each LF as CR LF.
inline std::string Shown(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// A text with its one conversion filled in: "%x" / "%X" with `code`, or
// "%S" with the bytes of `word`.
inline std::string Filled(std::string_view format, HRESULT code)
{
    const std::size_t at = format.find('%');
    char hex[16];
    std::snprintf(hex, sizeof hex, format[at + 1] == 'x' ? "%x" : "%X", static_cast<unsigned>(code));
    return std::string(format.substr(0, at)) + hex + std::string(format.substr(at + 2));
}

inline std::string Filled(std::string_view format, std::string_view word)
{
    const std::size_t at = format.find("%S");
    return std::string(format.substr(0, at)) + std::string(word) + std::string(format.substr(at + 2));
}

// Both in what a terminal shows.
inline std::string Failure(std::string_view format, HRESULT code)
{
    return Shown(Filled(format, code));
}

inline std::string Word(std::string_view format, std::string_view word)
{
    return Shown(Filled(format, word));
}

// Big5 as UTF-8: what luit shows of a Big5 text, and what a UTF-8 terminal
// sends for typed Big5 characters. Bytes below 0x80 stay as they are.
inline std::string Utf8(std::string_view big5)
{
    std::string out(big5.size() * 2, '\0');
    iconv_t convert = iconv_open("UTF-8", "BIG5");
    if (convert == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "no Big5 converter";
        return {};
    }
    char* in = const_cast<char*>(big5.data());
    std::size_t inLeft = big5.size();
    char* at = out.data();
    std::size_t outLeft = out.size();
    const bool converted = iconv(convert, &in, &inLeft, &at, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(convert);
    EXPECT_TRUE(converted) << std::string(big5);
    out.resize(out.size() - outLeft);
    return out;
}

inline std::string OnTerminal(std::string_view big5)
{
    return Shown(Utf8(big5));
}

struct ProgramTexts {
    const char* menu;
    const char* sendPrompt;
    const char* receivedWord;
};

inline const ProgramTexts hostTexts = {ServerText::menu, ServerText::sendPrompt, ServerText::receivedWord};
inline const ProgramTexts clientTexts = {ClientText::menu, ClientText::sendPrompt, ClientText::receivedWord};

// Big5 bytes, readable in test output: escapes for all but printable ASCII,
// and a real line break after each LF.
inline std::string Printable(std::string_view bytes)
{
    std::string out;
    for (char c : bytes) {
        if (c == '\n') {
            out += "\\n\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += chat_test::Escaped({&c, 1});
        }
    }
    return out;
}

inline ::testing::AssertionResult Sees(ChildProcess& program, std::string_view text,
                                       std::chrono::milliseconds timeout = chat_test::defaultTimeout)
{
    if (program.WaitForOutput(text, timeout)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "waited for\n"
                                         << Printable(text) << "\nin\n"
                                         << Printable(program.Output());
}

inline ::testing::AssertionResult Types(ChildProcess& program, std::string_view bytes)
{
    if (program.Type(bytes)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "could not type " << Printable(bytes) << " after\n"
                                         << Printable(program.Output());
}

// Chooses 2, types the word at the prompt and waits for the menu again.
inline ::testing::AssertionResult SendsWord(ChildProcess& program, const ProgramTexts& texts, std::string_view word)
{
    if (auto typed = Types(program, "2\n"); !typed) {
        return typed;
    }
    if (auto prompted = Sees(program, Shown(texts.sendPrompt)); !prompted) {
        return prompted;
    }
    if (auto typed = Types(program, std::string(word) + "\n"); !typed) {
        return typed;
    }
    return Sees(program, Shown(texts.menu));
}

// Everything the terminal showed, compared whole.
inline ::testing::AssertionResult Showed(const ChildProcess& program, const std::string& expected)
{
    const std::string& shown = program.Output();
    if (shown == expected) {
        return ::testing::AssertionSuccess();
    }
    const auto [at, ignored] = std::mismatch(shown.begin(), shown.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure() << "differs from byte " << (at - shown.begin()) << "; expected\n"
                                         << Printable(expected) << "\nshown\n"
                                         << Printable(shown);
}

inline ::testing::AssertionResult EndsWithZero(ChildProcess& program,
                                               std::chrono::milliseconds timeout = chat_test::defaultTimeout)
{
    const chat_test::ExitStatus status = program.WaitForExit(timeout);
    if (status.exited && status.code == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << (status.timedOut ? "still running, killed" : "ended badly") << " (code "
                                         << status.code << ", signal " << status.signal << ") after\n"
                                         << Printable(program.Output());
}

// For a program that first prints all that waited for its console.
// Where each thread of a running process stands, by gdb where there is one.
inline std::string ThreadStacks(pid_t pid)
{
    // The kernel's view first: a process stuck on its way out has no stacks
    // for gdb to show.
    const std::string command = "cd /proc/" + std::to_string(pid) +
                                " 2>/dev/null && for t in task/*; do echo \"$t $(cut -d' ' -f3 $t/stat) $(cat $t/wchan)\"; "
                                "done; timeout 60 gdb -nx -batch -p " + std::to_string(pid) +
                                " -ex 'thread apply all bt 16' 2>/dev/null | grep -E '^(Thread|#)'";
    std::string stacks;
    if (FILE* gdb = ::popen(command.c_str(), "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, gdb) != nullptr) {
            stacks += line;
        }
        ::pclose(gdb);
    }
    return stacks.empty() ? "(no stacks: gdb missing or not allowed)\n" : stacks;
}

inline ::testing::AssertionResult EndsWithZeroOncePrinted(ChildProcess& program)
{
    using namespace std::chrono_literals;
    std::string stacks;
    const chat_test::ExitStatus status =
        program.WaitForExitWhileOutputGrows(20s, 10min, [&](pid_t pid) { stacks = ThreadStacks(pid); });
    if (status.exited && status.code == 0) {
        return ::testing::AssertionSuccess();
    }
    const std::string& output = program.Output();
    return ::testing::AssertionFailure() << (status.timedOut ? "printed nothing for 20 s, killed" : "ended badly")
                                         << " (code " << status.code << ", signal " << status.signal << ") after "
                                         << output.size() << " bytes, the last\n"
                                         << Printable(output.substr(output.size() - std::min<std::size_t>(output.size(), 2000)))
                                         << "\nits threads then:\n"
                                         << stacks;
}

// The first screens of a host and of a client that joined, typing not shown.
inline std::string HostStart()
{
    return Shown(ServerText::sessionNamePrompt) + Shown(ServerText::hostWaiting) + Shown(ServerText::menu);
}

inline std::string ClientStart()
{
    return Shown(ClientText::hostAddressPrompt) + Shown(ClientText::connected) + Shown(ClientText::menu);
}

// A word sent from the menu: the prompt, then the menu again.
inline std::string WordSent(const ProgramTexts& texts)
{
    return Shown(texts.sendPrompt) + Shown(texts.menu);
}

// Starts a host and names its session; `echo` shows the typing as well.
inline std::unique_ptr<ChildProcess> StartHost(const Network& network, std::string_view session, bool echo = false)
{
    auto host = network.Start({serverPath}, echo ? Console::TerminalEcho : Console::Terminal);
    if (!host->Started()) {
        ADD_FAILURE() << host->StartError();
        return host;
    }
    EXPECT_TRUE(Sees(*host, Shown(ServerText::sessionNamePrompt)));
    EXPECT_TRUE(Types(*host, std::string(session) + "\n"));
    EXPECT_TRUE(Sees(*host, Shown(ServerText::hostWaiting) + Shown(ServerText::menu)));
    return host;
}

// Starts a client and has it join `where`.
inline std::unique_ptr<ChildProcess> StartClient(const Network& network, std::string_view where, bool echo = false)
{
    auto client = network.Start({clientPath}, echo ? Console::TerminalEcho : Console::Terminal);
    if (!client->Started()) {
        ADD_FAILURE() << client->StartError();
        return client;
    }
    EXPECT_TRUE(Sees(*client, Shown(ClientText::hostAddressPrompt)));
    EXPECT_TRUE(Types(*client, std::string(where) + "\n"));
    EXPECT_TRUE(Sees(*client, Shown(ClientText::connected) + Shown(ClientText::menu)));
    return client;
}

}  // namespace e2e
