// The two programs as people use them, on one machine: hosts and clients
// under terminals, typed into and compared byte for byte with what the
// terminal shows (Big5 texts, each LF as CR LF).
#include "e2e_support.h"

#include <chrono>

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string standInHostPath = STAND_IN_HOST_PATH;

// Cases show as their names in test listings.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ChatTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(network.Ready()) << "could not make a network namespace"; }

    Network network;
};

// 成功: the trail byte of 功 is 0x5C, a backslash, and must travel as itself.
const std::string success = "\xA6\xA8\xA5\x5C";

TEST_F(ChatTest, WordsCrossBothWaysWhileTheOtherSideTypesAndTheClientOutlivesTheHost)
{
    auto host = StartHost(network, "lobby", /*echo=*/true);
    auto client = StartClient(network, "127.0.0.1");
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(SendsWord(*client, clientTexts, success));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, success)));

    // The host's user is half-way through a word when the client's arrives.
    ASSERT_TRUE(Types(*host, "2\n"));
    ASSERT_TRUE(Sees(*host, Shown(ServerText::sendPrompt)));
    ASSERT_TRUE(Types(*host, "wor"));
    ASSERT_TRUE(Sees(*host, "wor"));
    ASSERT_TRUE(SendsWord(*client, clientTexts, "hi"));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, "hi")));
    ASSERT_TRUE(Types(*host, "ld\n"));
    ASSERT_TRUE(Sees(*host, Shown(ServerText::menu)));
    ASSERT_TRUE(Sees(*client, Word(ClientText::receivedWord, "world")));

    // Two words on one line go as two messages.
    ASSERT_TRUE(Types(*client, "2\n"));
    ASSERT_TRUE(Sees(*client, Shown(ClientText::sendPrompt)));
    ASSERT_TRUE(Types(*client, "one two\n"));
    ASSERT_TRUE(Sees(*client, Shown(ClientText::menu) + WordSent(clientTexts)));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, "one") + Word(ServerText::receivedWord, "two")));

    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
    EXPECT_TRUE(Showed(*host,
        Shown(ServerText::sessionNamePrompt) + "lobby\r\n" + Shown(ServerText::hostWaiting) + Shown(ServerText::menu) +
            Word(ServerText::receivedWord, success) + "2\r\n" + Shown(ServerText::sendPrompt) + "wor" +
            Word(ServerText::receivedWord, "hi") + "ld\r\n" + Shown(ServerText::menu) +
            Word(ServerText::receivedWord, "one") + Word(ServerText::receivedWord, "two") + "1\r\n"));

    // The menu stays; the next send fails, with the same code twice.
    ASSERT_TRUE(Sees(*client, Shown(ClientText::sessionEnded)));
    ASSERT_TRUE(Types(*client, "2\n"));
    ASSERT_TRUE(Sees(*client, Shown(ClientText::sendPrompt)));
    ASSERT_TRUE(Types(*client, "bye\n"));
    EXPECT_TRUE(EndsWithZero(*client));
    EXPECT_TRUE(Showed(*client,
        ClientStart() + WordSent(clientTexts) + WordSent(clientTexts) + Word(ClientText::receivedWord, "world") +
            WordSent(clientTexts) + WordSent(clientTexts) + Shown(ClientText::sessionEnded) +
            Shown(ClientText::sendPrompt) + Failure(ClientText::sendFailed, DPNERR_NOCONNECTION) +
            Failure(SharedText::sendMessageFailed, DPNERR_NOCONNECTION)));
}

TEST_F(ChatTest, SeveralClientsShareOneHost)
{
    auto host = StartHost(network, "lobby");
    auto first = StartClient(network, "127.0.0.1");
    auto second = StartClient(network, "127.0.0.1");
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(SendsWord(*first, clientTexts, "alpha"));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, "alpha")));
    ASSERT_TRUE(SendsWord(*second, clientTexts, "beta"));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, "beta")));
    ASSERT_TRUE(SendsWord(*host, hostTexts, "all"));
    ASSERT_TRUE(Sees(*first, Word(ClientText::receivedWord, "all")));
    ASSERT_TRUE(Sees(*second, Word(ClientText::receivedWord, "all")));

    // One client leaving does not end the session for the other.
    ASSERT_TRUE(Types(*first, "1\n"));
    EXPECT_TRUE(EndsWithZero(*first));
    ASSERT_TRUE(SendsWord(*host, hostTexts, "left"));
    ASSERT_TRUE(Sees(*second, Word(ClientText::receivedWord, "left")));

    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
    ASSERT_TRUE(Sees(*second, Shown(ClientText::sessionEnded)));
    ASSERT_TRUE(Types(*second, "1\n"));
    EXPECT_TRUE(EndsWithZero(*second));

    EXPECT_TRUE(Showed(*host,
        HostStart() + Word(ServerText::receivedWord, "alpha") + Word(ServerText::receivedWord, "beta") +
            WordSent(hostTexts) + WordSent(hostTexts)));
    EXPECT_TRUE(Showed(*first, ClientStart() + WordSent(clientTexts) + Word(ClientText::receivedWord, "all")));
    EXPECT_TRUE(Showed(*second,
        ClientStart() + WordSent(clientTexts) + Word(ClientText::receivedWord, "all") +
            Word(ClientText::receivedWord, "left") + Shown(ClientText::sessionEnded)));
}

// What a terminal obeys, sent in a word from one side, is shown at the
// other's terminal as cat -v would show it; a Big5 character whose lead
// byte has a C1 control's value is still that character. The sending side
// reads a pipe, which hands the bytes on as they are (a terminal's line
// editor takes an escape sequence as a key); what it writes to its pipe
// comes at its end, so its input is typed ahead.
TEST_F(ChatTest, ControlBytesInAWordAreShownOnTheOtherConsoleNotObeyed)
{
    const struct {
        std::string sent;
        std::string shown;
    } words[] = {
        {"\x1B[2J", "^[[2J"},
        {"\x1B]0;title\x07", "^[]0;title^G"},
        {"\x9B", "M-^["},
        {"\x9B\xA1\xA4\x5B", "\x9B\xA1\xA4\x5B"},
    };
    {
        auto host = StartHost(network, "lobby");
        auto client = network.Start({clientPath}, Console::Pipes);
        ASSERT_TRUE(client->Started()) << client->StartError();
        std::string typed = "127.0.0.1\n";
        for (const auto& w : words) {
            typed += "2\n" + w.sent + "\n";
        }
        ASSERT_TRUE(Types(*client, typed));
        std::string hostShowed = HostStart();
        for (const auto& w : words) {
            ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, w.shown)));
            hostShowed += Word(ServerText::receivedWord, w.shown);
        }
        ASSERT_TRUE(Types(*client, "1\n"));
        EXPECT_TRUE(EndsWithZero(*client));
        ASSERT_TRUE(Types(*host, "1\n"));
        EXPECT_TRUE(EndsWithZero(*host));
        EXPECT_TRUE(Showed(*host, hostShowed));
    }
    auto host = network.Start({serverPath}, Console::Pipes);
    ASSERT_TRUE(host->Started()) << host->StartError();
    ASSERT_TRUE(Types(*host, "lobby\n"));
    auto client = StartClient(network, "127.0.0.1");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(Types(*host, "2\n\x1B[2J\x9B\n"));
    ASSERT_TRUE(Sees(*client, Word(ClientText::receivedWord, "^[[2JM-^[")));
    ASSERT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));
    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
}

// Which program shows `text` first, looking at each in turn; -1 at the time-out.
int FirstToSee(const std::vector<ChildProcess*>& programs, std::string_view text)
{
    const auto deadline = std::chrono::steady_clock::now() + chat_test::defaultTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < programs.size(); ++i) {
            if (programs[i]->WaitForOutput(text, 100ms)) {
                return static_cast<int>(i);
            }
        }
    }
    return -1;
}

// Which of the two the client joins depends on which answered last, which
// the stand-in cases below pin down; here both host side by side and the
// client's word reaches one of them only.
TEST_F(ChatTest, OfTwoHostsAtOneAddressTheClientChatsWithOne)
{
    auto firstHost = StartHost(network, "first");
    auto secondHost = StartHost(network, "second");
    auto client = StartClient(network, "127.0.0.1");
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(SendsWord(*client, clientTexts, "ping"));
    const int joined = FirstToSee({firstHost.get(), secondHost.get()}, Word(ServerText::receivedWord, "ping"));
    ASSERT_NE(joined, -1) << Printable(firstHost->Output()) << Printable(secondHost->Output());
    ChildProcess& host = joined == 0 ? *firstHost : *secondHost;
    ChildProcess& other = joined == 0 ? *secondHost : *firstHost;
    ASSERT_TRUE(SendsWord(host, hostTexts, "pong"));
    ASSERT_TRUE(Sees(*client, Word(ClientText::receivedWord, "pong")));

    ASSERT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));
    ASSERT_TRUE(Types(host, "1\n"));
    ASSERT_TRUE(Types(other, "1\n"));
    EXPECT_TRUE(EndsWithZero(host));
    EXPECT_TRUE(EndsWithZero(other));

    EXPECT_TRUE(Showed(host, HostStart() + Word(ServerText::receivedWord, "ping") + WordSent(hostTexts)));
    EXPECT_TRUE(Showed(other, HostStart()));
    EXPECT_TRUE(Showed(*client, ClientStart() + WordSent(clientTexts) + Word(ClientText::receivedWord, "pong")));
}

// Letters a to z over and over: a cut shows where it fell.
std::string LongWord(std::size_t size)
{
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        word += static_cast<char>('a' + i % 26);
    }
    return word;
}

// A word's buffer holds 255 bytes, a session name's 127: the rest of an
// overlong word is dropped, not read as the next choice or word.
TEST_F(ChatTest, InputLongerThanItsBufferIsCut)
{
    auto host = StartHost(network, std::string(200, 'n'));
    auto client = StartClient(network, "127.0.0.1");
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(SendsWord(*client, clientTexts, LongWord(300)));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, LongWord(255))));
    ASSERT_TRUE(SendsWord(*host, hostTexts, LongWord(256)));
    ASSERT_TRUE(Sees(*client, Word(ClientText::receivedWord, LongWord(255))));

    // The client first: once the host has gone it would show the session's end.
    ASSERT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));
    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
    EXPECT_TRUE(Showed(*host, HostStart() + Word(ServerText::receivedWord, LongWord(255)) + WordSent(hostTexts)));
    EXPECT_TRUE(Showed(*client, ClientStart() + WordSent(clientTexts) + Word(ClientText::receivedWord, LongWord(255))));
}

struct JoinCase {
    const char* name;
    std::string where;
    bool needsResolver;  // may reach the name resolver: only in a namespace of the test's own
};

class JoinTest : public ChatTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinTest, ClientJoinsAndIsHeard)
{
    const JoinCase& c = GetParam();
    if (c.needsResolver && !network.Own()) {
        GTEST_SKIP() << "the name could reach the resolver; needs a network namespace (root)";
    }
    if (c.where == "::1" && !network.HasIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 on loopback";
    }
    auto host = StartHost(network, "lobby");
    auto client = StartClient(network, c.where);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(SendsWord(*client, clientTexts, success));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, success)));

    // The client first: once the host has gone it would show the session's end.
    ASSERT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));
    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
    EXPECT_TRUE(Showed(*client, ClientStart() + WordSent(clientTexts)));
    EXPECT_TRUE(Showed(*host, HostStart() + Word(ServerText::receivedWord, success)));
}

// 127.0.0.1 in 127 bytes (leading zeros, octal 177): only a cut at exactly
// 127 bytes leaves an address; the tail would make it a name that fails.
const std::string addressOf127Bytes = std::string(118, '0') + "177.0.0.1";
static_assert(118 + 9 == 127);

INSTANTIATE_TEST_SUITE_P(ByNameOrAddress, JoinTest,
    ::testing::Values(JoinCase{"Name", "localhost", false}, JoinCase{"Ipv4", "127.0.0.1", false},
        JoinCase{"Ipv6", "::1", false}, JoinCase{"AddressTypedPastTheBuffer", addressOf127Bytes + "-tail", true}),
    [](const ::testing::TestParamInfo<JoinCase>& row) { return std::string(row.param.name); });

// One program run alone to its end, every byte it shows compared.
enum class Around {
    Nothing,
    Host,  // a real host, session "lobby"
    GoneHost,  // a stand-in that answers, and whose port then refuses the join
    HostAndLaterGoneHost,  // a real host, and the stand-in answering after it
    SixteenHosts,  // every port of 2302-2317 taken
};

struct RunCase {
    const char* name;
    const std::string* program;
    Around around;
    std::string typed;
    bool endInput;
    std::string expected;
    bool ownNetwork;  // reaches the name resolver, or takes the whole port range
};

std::vector<RunCase> RunCases()
{
    const std::string& server = serverPath;
    const std::string& client = clientPath;
    const std::string hostPrompt = Shown(ClientText::hostAddressPrompt);
    return {
        {"ServerInputEndsAtTheSessionName", &server, Around::Nothing, "", true,
            Shown(ServerText::sessionNamePrompt) + Failure(ServerText::hostFailed, DPNERR_USERCANCEL) +
                Failure(ServerText::hostSessionFailed, DPNERR_USERCANCEL),
            false},
        {"ServerInputEndsAtTheMenu", &server, Around::Nothing, "lobby\n", true, HostStart(), false},
        {"ServerInputEndsAtTheWordToSend", &server, Around::Nothing, "lobby\n2\n", true,
            HostStart() + WordSent(hostTexts), false},
        {"ServerSessionNamePastItsBuffer", &server, Around::Nothing, std::string(300, 'n') + "\n1\n", false,
            HostStart(), false},
        {"ServerFindsNoFreePort", &server, Around::SixteenHosts, "seventeenth\n", false,
            Shown(ServerText::sessionNamePrompt) + Failure(ServerText::hostFailed, DPNERR_NOFREEPORT) +
                Failure(ServerText::hostSessionFailed, DPNERR_NOFREEPORT),
            true},
        {"ClientInputEndsAtTheHostAddress", &client, Around::Nothing, "", true,
            hostPrompt + Failure(ClientText::hostAddressFailed, DPNERR_USERCANCEL) +
                Failure(ClientText::enumerateHostsFailed, DPNERR_USERCANCEL),
            false},
        {"ClientInputEndsAtTheMenu", &client, Around::Host, "127.0.0.1\n", true, ClientStart(), false},
        {"ClientInputEndsAtTheWordToSend", &client, Around::Host, "127.0.0.1\n2\n", true,
            ClientStart() + WordSent(clientTexts), false},
        {"ClientFindsNobodyAtTheAddress", &client, Around::Nothing, "127.0.0.1\n", false,
            hostPrompt + Failure(ClientText::noHostFound, E_FAIL) + Failure(ClientText::connectToHostFailed, E_FAIL),
            false},
        {"ClientHostNameDoesNotResolve", &client, Around::Nothing, "no-such-host.invalid\n", false,
            hostPrompt + Failure(ClientText::enumHostsFailed, DPNERR_INVALIDHOSTADDRESS) +
                Failure(ClientText::enumerateHostsFailed, DPNERR_INVALIDHOSTADDRESS),
            true},
        {"ClientHostGoneBeforeTheJoin", &client, Around::GoneHost, "127.0.0.1\n", false,
            hostPrompt + Failure(ClientText::connectFailed, DPNERR_NORESPONSE) +
                Failure(ClientText::connectToHostFailed, DPNERR_NORESPONSE),
            false},
        // Only the host that answered last is tried, though another one works.
        {"ClientJoinsOnlyTheHostThatAnsweredLast", &client, Around::HostAndLaterGoneHost, "127.0.0.1\n", false,
            hostPrompt + Failure(ClientText::connectFailed, DPNERR_NORESPONSE) +
                Failure(ClientText::connectToHostFailed, DPNERR_NORESPONSE),
            false},
    };
}

class RunTest : public ChatTest, public ::testing::WithParamInterface<RunCase> {
protected:
    // `answered`: which query it answers; the client asks each port four times.
    std::unique_ptr<ChildProcess> StartStandIn(int answered)
    {
        auto standIn = network.Start({standInHostPath, std::to_string(answered)}, Console::Pipes);
        EXPECT_TRUE(standIn->Started()) << standIn->StartError();
        EXPECT_TRUE(Sees(*standIn, "answering ")) << standIn->ErrorOutput();
        return standIn;
    }
};

TEST_P(RunTest, ShowsItsTextsAndEndsWithZero)
{
    const RunCase& c = GetParam();
    if (c.ownNetwork && !network.Own()) {
        GTEST_SKIP() << "needs a network namespace of its own (root)";
    }
    std::vector<std::unique_ptr<ChildProcess>> hosts;
    std::unique_ptr<ChildProcess> standIn;
    switch (c.around) {
    case Around::Nothing:
        break;
    case Around::Host:
        hosts.push_back(StartHost(network, "lobby"));
        break;
    case Around::GoneHost:
        standIn = StartStandIn(1);
        break;
    case Around::HostAndLaterGoneHost:
        hosts.push_back(StartHost(network, "lobby"));
        standIn = StartStandIn(4);
        break;
    case Around::SixteenHosts:
        for (int i = 0; i < 16 && !HasFailure(); ++i) {
            hosts.push_back(StartHost(network, "host" + std::to_string(i)));
        }
        break;
    }
    ASSERT_FALSE(HasFailure());

    auto program = network.Start({*c.program});
    ASSERT_TRUE(program->Started()) << program->StartError();
    // Typed ahead: the terminal hands the program one line per read.
    ASSERT_TRUE(Types(*program, c.typed));
    if (c.endInput) {
        ASSERT_TRUE(program->EndInput());
    }
    EXPECT_TRUE(EndsWithZero(*program));
    EXPECT_TRUE(Showed(*program, c.expected));

    for (auto& host : hosts) {
        ASSERT_TRUE(Types(*host, "1\n"));
        EXPECT_TRUE(EndsWithZero(*host));
        EXPECT_TRUE(Showed(*host, HostStart()));
    }
    if (standIn) {
        ASSERT_TRUE(standIn->EndInput());
        EXPECT_TRUE(EndsWithZero(*standIn));
    }
}

INSTANTIATE_TEST_SUITE_P(AloneToTheEnd, RunTest, ::testing::ValuesIn(RunCases()),
    [](const ::testing::TestParamInfo<RunCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e
